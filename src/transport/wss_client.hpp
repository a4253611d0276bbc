// The WebSocket transport of the four activity operations: one session per
// account, opened on first use and whenever the cached one has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/context.hpp"
#include "async/semaphore.hpp"
#include "core/error.hpp"
#include "huya/activity.hpp"
#include "transport/activity_client.hpp"
#include "transport/wss_session.hpp"

namespace quillot::transport {

inline constexpr std::chrono::milliseconds kWSSDefaultCallTimeout{10'000};

class WSSClient final : public ActivityClient, public Warmable {
 public:
  explicit WSSClient(quillot::transport::Logger logger);
  // Ends every session still cached.
  ~WSSClient() override;
  WSSClient(const WSSClient&) = delete;
  WSSClient& operator=(const WSSClient&) = delete;

  // Settings: change them before the first operation; sessions take a copy
  // when they open.
  std::string Host;  // may carry ":port"; empty means the default host
  std::string Origin;
  std::string UserAgent;
  quillot::transport::Logger Logger;
  // Bounds a call whose context has no deadline; 0 or less means no bound.
  std::chrono::milliseconds CallTimeout = kWSSDefaultCallTimeout;

  // Ends every cached session and empties the cache; the client stays usable.
  Status Close();

  // The open session for uid, opening one when needed.
  boost::asio::awaitable<Result<std::shared_ptr<WSSSession>>> session(ContextPtr ctx,
                                                                      std::int64_t uid,
                                                                      std::string_view cookie);

  // The identity every request of this transport carries.
  static huya::ActivityUserID buildUser(std::int64_t uid, std::string_view cookie);

  boost::asio::awaitable<Reply<huya::GetUserScoreResp>> QueryUserScore(ContextPtr ctx,
                                                                       std::int64_t uid,
                                                                       std::string_view cookie,
                                                                       std::int32_t sid) override;
  boost::asio::awaitable<Reply<huya::GetActPrizeListResp>> GetActPrizeList(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) override;
  boost::asio::awaitable<Reply<huya::GetUserPrizeRecordsResp>> GetUserPrizeRecords(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) override;
  boost::asio::awaitable<Reply<huya::ScoreExchangePrizeResp>> ScoreExchangePrize(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid,
      std::int32_t pid) override;

  // Opens the session of every account ahead of time; failures are only logged.
  boost::asio::awaitable<void> WarmUp(
      ContextPtr ctx, const std::vector<std::pair<std::int64_t, std::string>>& accounts,
      std::size_t connections) override;

  // Number of cached sessions, ended ones included.
  std::size_t cachedSessions() const;

 private:
  boost::asio::awaitable<Result<std::shared_ptr<WSSSession>>> dialSession(ContextPtr ctx,
                                                                          std::int64_t uid,
                                                                          std::string_view cookie);
  template <class Resp, class Req>
  boost::asio::awaitable<Reply<Resp>> call(ContextPtr ctx, std::int64_t uid,
                                           std::string_view cookie, std::string_view function,
                                           Req req);
  void logf(const std::string& line) const;

  // mu: held for a whole dial, so sessions of one client open one at a time.
  // Looking up a session that is already open does not wait for it.
  AsyncSemaphore mu_{1};
  mutable std::mutex sessionsMu_;  // guards sessions_ only, never held across a wait
  std::unordered_map<std::string, std::shared_ptr<WSSSession>> sessions_;
};

std::shared_ptr<WSSClient> NewWSSClient(quillot::transport::Logger logger);

}  // namespace quillot::transport
