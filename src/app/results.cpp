/*
 * Converts the app's result structs and the monitor's reports into ordered JSON for the page.
 * Optional fields are either omitted or written as null, and durations go through
 * clock::roundedMillis. The ordered type keeps keys in insertion order, so the output follows the
 * order written here.
 */
#include "app/results.hpp"

#include "app/activity_json.hpp"
#include "clock/clock_sync.hpp"

namespace quillot::app {

void to_json(nlohmann::ordered_json& j, const PrizeListResult& r) {
  j = nlohmann::ordered_json{
      {"uid", r.UID}, {"status", r.Status}, {"msg", r.Msg}, {"prizes", r.Prizes}};
  if (r.Raw) j["raw"] = *r.Raw;
}

void to_json(nlohmann::ordered_json& j, const ScoreResult& r) {
  j = nlohmann::ordered_json{{"uid", r.UID}, {"score", r.Score}};
  if (r.Resp) j["resp"] = *r.Resp;
  // error is left out entirely when empty, rather than sent as an empty string.
  if (!r.Error.empty()) j["error"] = r.Error;
}

void to_json(nlohmann::ordered_json& j, const RecordResult& r) {
  // records is placed as null first so it keeps its position after uid; the later assignment
  // replaces the value in place.
  j = nlohmann::ordered_json{{"uid", r.UID}, {"records", nullptr}};
  if (r.Records) j["records"] = *r.Records;
  if (r.Resp) j["resp"] = *r.Resp;
  if (!r.Error.empty()) j["error"] = r.Error;
}

void to_json(nlohmann::ordered_json& j, const ExchangeResult& r) {
  // Only uid, resp and error are written; SentAtMs, RttMs and Code stay out of the JSON.
  j = nlohmann::ordered_json{{"uid", r.UID}};
  if (r.Resp) j["resp"] = *r.Resp;
  if (!r.Error.empty()) j["error"] = r.Error;
}

void to_json(nlohmann::ordered_json& j, const MonitorState& s) {
  j = nlohmann::ordered_json{{"running", s.Running}, {"message", s.Message}, {"seq", s.Seq}};
}

namespace {

const char* phaseName(monitor::RunPhase p) {
  switch (p) {
    case monitor::RunPhase::Waiting:
      return "waiting";
    case monitor::RunPhase::Running:
      return "running";
    case monitor::RunPhase::Done:
      return "done";
  }
  // Reached only for a value outside the three named phases, which then reads as waiting.
  return "waiting";
}

nlohmann::ordered_json orNull(const std::optional<double>& v) {
  // An absent time becomes JSON null rather than 0, so the page can tell none from zero.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json MillisJSON(const std::optional<std::chrono::nanoseconds>& d) {
  if (!d) return nullptr;
  return clock::roundedMillis(*d);
}

nlohmann::ordered_json ProgressJSON(const monitor::RunProgress& p) {
  return {{"phase", phaseName(p.phase)},
          {"startAt", p.startAt},
          {"offsetMs", clock::roundedMillis(p.offset)},
          {"uncertaintyMs", clock::roundedMillis(p.uncertainty)},
          {"loop", p.loop},
          {"loops", p.loops},
          {"attempts", p.attempts},
          {"granted", p.granted},
          {"clock", p.serviceClock ? "service" : "local"},
          {"rttMs", MillisJSON(p.aimRTT)},
          {"aimLeadMs", MillisJSON(p.aimLead)}};
}

nlohmann::ordered_json ResultJSON(const sniper::Result& r, const monitor::ResultTimes& times) {
  // Starts from the result's own to_json; pid is added only when no prize is named and the id is
  // non-zero.
  nlohmann::ordered_json j(r);
  // A direct first exchange knows its prize only by id.
  if (!r.Prize && r.PID != 0) j["pid"] = r.PID;
  j["atMs"] = orNull(times.atMs);
  j["rttMs"] = orNull(times.rttMs);
  return j;
}

nlohmann::ordered_json SummaryJSON(const monitor::RunSummary& s) {
  return {{"firstSentMs", orNull(s.firstSentMs)},
          {"firstAnsweredMs", orNull(s.firstAnsweredMs)},
          {"attempts", s.attempts},
          {"granted", s.granted},
          {"accounts", s.accounts},
          {"offsetMs", clock::roundedMillis(s.offset)},
          {"rttMs", MillisJSON(s.aimRTT)},
          {"aimLeadMs", MillisJSON(s.aimLead)}};
}

}  // namespace quillot::app
