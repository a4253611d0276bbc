// What the one-shot operations and the monitor hand back to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "huya/activity.hpp"
#include "monitor/run_report.hpp"
#include "sniper/sniper.hpp"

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
  // When the call went out (ms from the first account's turn), how long it
  // took and its error's code by name: kept in the history, not sent to the
  // page.
  double SentAtMs = 0;
  double RttMs = 0;
  std::string Code;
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

// The monitor's reports as the page gets them: "gui:monitor-progress",
// "gui:monitor-result" (the result with its place on the timeline) and
// "gui:monitor-summary". The command line's JSON output is the same.
nlohmann::ordered_json ProgressJSON(const monitor::RunProgress& p);
nlohmann::ordered_json ResultJSON(const sniper::Result& r, const monitor::ResultTimes& times);
nlohmann::ordered_json SummaryJSON(const monitor::RunSummary& s);
// A ms figure of the run, or null when there is none.
nlohmann::ordered_json MillisJSON(const std::optional<std::chrono::nanoseconds>& d);

}  // namespace quillot::app
