// What the one-shot operations and the monitor hand back to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "huya/activity.hpp"

namespace quillot::app {

struct PrizeListResult {
  std::int64_t UID = 0;
  std::int32_t Status = 0;
  std::string Msg;
  std::vector<huya::PrizeInfo> Prizes;
  std::optional<huya::GetActPrizeListResp> Raw;
};

struct ScoreResult {
  std::int64_t UID = 0;
  std::int64_t Score = 0;
  std::optional<huya::GetUserScoreResp> Resp;
  std::string Error;
};

struct RecordResult {
  std::int64_t UID = 0;
  std::optional<std::vector<huya::UserPrizeInfo>> Records;  // null when no response
  std::optional<huya::GetUserPrizeRecordsResp> Resp;
  std::string Error;
};

struct ExchangeResult {
  std::int64_t UID = 0;
  std::optional<huya::ScoreExchangePrizeResp> Resp;
  std::string Error;
  // When the call went out (ms from the first account's turn) and how long
  // it took: kept in the history, not sent to the page.
  double SentAtMs = 0;
  double RttMs = 0;
};

struct MonitorState {
  bool Running = false;
  std::string Message;
  std::uint64_t Seq = 0;  // increases with every change of Running
};

void to_json(nlohmann::ordered_json& j, const PrizeListResult& r);
void to_json(nlohmann::ordered_json& j, const ScoreResult& r);
void to_json(nlohmann::ordered_json& j, const RecordResult& r);
void to_json(nlohmann::ordered_json& j, const ExchangeResult& r);
void to_json(nlohmann::ordered_json& j, const MonitorState& s);

}  // namespace quillot::app
