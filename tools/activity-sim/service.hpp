// The simulated activity service's business state: activities with prizes,
// points per user and exchange records. Everything is guarded by one mutex, so
// an exchange is decided and applied atomically, first come first served.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quillot::sim {

// Service statuses and their messages.
inline constexpr std::int32_t kStatusOK = 200;
inline constexpr std::int32_t kStatusNotLoggedIn = 401;
inline constexpr std::int32_t kStatusNoActivity = 404;
inline constexpr std::int32_t kStatusNoPrize = 1001;
inline constexpr std::int32_t kStatusNotOpen = 1002;
inline constexpr std::int32_t kStatusSoldOut = 1003;
inline constexpr std::int32_t kStatusNoPoints = 1004;

struct Prize {
  std::int64_t id = 0;
  std::string name;
  std::int64_t score = 0;
  std::int64_t new_score = 0;
  std::int64_t num = 0;
  std::int64_t left_num = 0;
  std::optional<std::string> percent;  // absent: computed from left_num/num
  std::int32_t status = 0;
  std::int32_t type = 0;
  std::int32_t sort = 0;
  std::string img;
  std::int64_t open_at_ms = 0;  // unix ms; before it the prize is hidden

  std::int64_t Price() const { return new_score != 0 ? new_score : score; }
  std::string PercentText() const;
};

struct Activity {
  std::int64_t sid = 0;
  std::vector<Prize> prizes;
};

struct User {
  std::int64_t uid = 0;
  std::int64_t gain = 0;
  std::int64_t used = 0;
};

struct PrizeRecord {
  std::int64_t uid = 0;
  std::int64_t sid = 0;  // 0: listed for every activity
  std::int64_t id = 0;
  std::int64_t pid = 0;
  std::string name;
  std::int64_t score = 0;
  std::int64_t create_time = 0;  // unix seconds
  std::int32_t status = 1;
  std::int32_t type = 0;
};

struct State {
  std::vector<Activity> activities;
  std::vector<User> users;
  std::vector<PrizeRecord> records;  // oldest first
};

// Validates everything before anything is taken: a bad state is an error.
Result<State> StateFromJSON(const nlohmann::json& j);
nlohmann::json StateToJSON(const State& s);
State ExampleState();

// Answers of the four calls, in the service's terms.
struct ScoreAnswer {
  std::int32_t status = kStatusOK;
  std::string msg;
  std::int64_t gain = 0;
  std::int64_t used = 0;
};

struct PrizeListAnswer {
  std::int32_t status = kStatusOK;
  std::string msg;
  std::int64_t sid = 0;
  std::vector<Prize> prizes;
};

struct RecordsAnswer {
  std::int32_t status = kStatusOK;
  std::string msg;
  std::vector<PrizeRecord> records;  // newest first
};

struct ExchangeAnswer {
  std::int32_t status = kStatusOK;
  std::string msg;
  std::string order_id;
  std::int64_t pid = 0;
  std::int64_t price = 0;
  std::string desc;
};

class Service {
 public:
  explicit Service(State initial);

  void Replace(State s);
  void Reset();  // back to the initial state
  State Snapshot() const;

  // now_ms is the unix time in ms at receipt; it decides opening times.
  ScoreAnswer QueryUserScore(std::int64_t uid) const;
  PrizeListAnswer GetActPrizeList(std::int64_t uid, std::int64_t sid, std::int64_t now_ms) const;
  RecordsAnswer GetUserPrizeRecords(std::int64_t uid, std::int64_t sid) const;
  ExchangeAnswer ScoreExchangePrize(std::int64_t uid, std::int64_t sid, std::int64_t pid,
                                    std::int64_t now_ms);

 private:
  mutable std::mutex mu_;
  const State initial_;
  State state_;
  std::int64_t nextRecordID_ = 1;
  std::int64_t nextOrder_ = 1;
};

}  // namespace quillot::sim
