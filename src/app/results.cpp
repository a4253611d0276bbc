#include "app/results.hpp"

#include "app/activity_json.hpp"

namespace quillot::app {

void to_json(nlohmann::ordered_json& j, const PrizeListResult& r) {
  j = nlohmann::ordered_json{
      {"uid", r.UID}, {"status", r.Status}, {"msg", r.Msg}, {"prizes", r.Prizes}};
  if (r.Raw) j["raw"] = *r.Raw;
}

void to_json(nlohmann::ordered_json& j, const ScoreResult& r) {
  j = nlohmann::ordered_json{{"uid", r.UID}, {"score", r.Score}};
  if (r.Resp) j["resp"] = *r.Resp;
  if (!r.Error.empty()) j["error"] = r.Error;
}

void to_json(nlohmann::ordered_json& j, const RecordResult& r) {
  j = nlohmann::ordered_json{{"uid", r.UID}, {"records", nullptr}};
  if (r.Records) j["records"] = *r.Records;
  if (r.Resp) j["resp"] = *r.Resp;
  if (!r.Error.empty()) j["error"] = r.Error;
}

void to_json(nlohmann::ordered_json& j, const ExchangeResult& r) {
  j = nlohmann::ordered_json{{"uid", r.UID}};
  if (r.Resp) j["resp"] = *r.Resp;
  if (!r.Error.empty()) j["error"] = r.Error;
}

void to_json(nlohmann::ordered_json& j, const MonitorState& s) {
  j = nlohmann::ordered_json{{"running", s.Running}, {"message", s.Message}, {"seq", s.Seq}};
}

}  // namespace quillot::app
