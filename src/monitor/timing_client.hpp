// An activity client that passes every call through and remembers, per
// account, when each prize-list or exchange call went out, how long it took
// and what it answered: the attempt record is made from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sniper/sniper.hpp"
#include "transport/activity_client.hpp"

namespace quillot::monitor {

// The calls an attempt row can name.
inline constexpr const char* kCallList = "list";
inline constexpr const char* kCallExchange = "exchange";

struct CallTiming {
  const char* action = kCallList;
  std::chrono::steady_clock::time_point sentAt;
  std::chrono::steady_clock::duration roundTrip{};
  std::int32_t pid = 0;  // the exchange's prize
  std::int32_t status = 0;
  std::string msg;
  std::string error;
  bool granted = false;
};

class TimingClient : public transport::ActivityClient {
 public:
  explicit TimingClient(std::shared_ptr<transport::ActivityClient> inner)
      : inner_(std::move(inner)) {}

  // The account's timed calls since the last Take; an account has one attempt
  // in flight at a time, so these are the calls of the attempt just reported.
  std::vector<CallTiming> Take(std::int64_t uid);

  boost::asio::awaitable<transport::Reply<huya::GetUserScoreResp>> QueryUserScore(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) override;
  boost::asio::awaitable<transport::Reply<huya::GetActPrizeListResp>> GetActPrizeList(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) override;
  boost::asio::awaitable<transport::Reply<huya::GetUserPrizeRecordsResp>> GetUserPrizeRecords(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) override;
  boost::asio::awaitable<transport::Reply<huya::ScoreExchangePrizeResp>> ScoreExchangePrize(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid,
      std::int32_t pid) override;

 private:
  void record(std::int64_t uid, CallTiming t);

  std::shared_ptr<transport::ActivityClient> inner_;
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, std::vector<CallTiming>> calls_;
};

}  // namespace quillot::monitor
