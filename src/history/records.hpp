// The rows the history keeps: one per run, one per call of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillot::history {

inline constexpr const char* kKindMonitor = "monitor";
inline constexpr const char* kKindExchange = "exchange";
inline constexpr const char* kKindRehearsal = "rehearsal";

inline constexpr const char* kOutcomeGranted = "granted";
inline constexpr const char* kOutcomeNone = "none";
inline constexpr const char* kOutcomeStopped = "stopped";
inline constexpr const char* kOutcomeFailed = "failed";
inline constexpr const char* kOutcomeInterrupted = "interrupted";

// What is known when a run begins. settings must never hold a cookie.
struct RunStart {
  std::string kind = kKindMonitor;
  std::int64_t startedAt = 0;           // unix ms
  std::optional<std::int64_t> startAt;  // unix ms of a timed start
  std::string transport;
  std::int64_t sid = 0;
  std::int64_t pid = 0;
  std::string name;
  std::int64_t accounts = 0;
  std::string settings;  // JSON text
};

// What is known when it ends; calls and grants are counted from its rows, and
// so are its first send and first answer whenever it has any.
struct RunEnd {
  std::string outcome = kOutcomeNone;
  std::int64_t endedAt = 0;  // unix ms
  std::optional<double> clockOffsetMs, clockUncertaintyMs, firstSentMs, firstAnsweredMs;
};

// A kept run, as listed (its settings left out).
struct Run {
  std::int64_t id = 0;
  RunStart start;
  std::optional<double> clockOffsetMs, clockUncertaintyMs, firstSentMs, firstAnsweredMs;
  std::int64_t grants = 0;
  std::int64_t calls = 0;
  std::optional<std::string> outcome;  // none while it is going on
  std::optional<std::int64_t> endedAt;
  // Calls that could not be written (the disk failed, or the queue was
  // full): a run with any is incomplete, whatever its outcome.
  std::int64_t lostCalls = 0;
  bool Incomplete() const { return lostCalls > 0; }
};

// One call. Times are ms from the start of the loops, three decimals.
struct Call {
  std::int64_t runId = 0;  // set by the history
  std::int64_t seq = 0;    // set by the history, in arrival order
  std::int64_t loop = 0;
  std::int64_t uid = 0;
  std::string action;
  std::int64_t pid = 0;
  std::int64_t status = 0;
  std::string msg;
  double sentAtMs = 0;
  double rttMs = 0;
  std::string error;
  bool granted = false;
  // The error's code by name ("canceled", "timeout", "transport", …): how a
  // reader tells a cut call from a failed one. Empty with no error, and in
  // rows kept before codes were.
  std::string errorCode;
};

// Keys are the table's column names.
void to_json(nlohmann::ordered_json& j, const Run& r);
void to_json(nlohmann::ordered_json& j, const Call& c);

}  // namespace quillot::history
