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
#include "transport/wss_options.hpp"
#include "transport/wss_session.hpp"

namespace quillot::transport {

// Safe for concurrent operations. Nothing in it changes after construction
// except the session cache, which guards itself.
class WSSClient final : public ActivityClient, public Warmable {
 public:
  using Options = WSSClientOptions;

  // Fills the defaults in: options() holds the values in force.
  explicit WSSClient(Options options = {});
  // Ends every session still cached.
  ~WSSClient() override;
  WSSClient(const WSSClient&) = delete;
  WSSClient& operator=(const WSSClient&) = delete;

  const Options& options() const { return *options_; }

  // Ends every cached session and every session still being opened, and
  // empties the cache; returns the first error met in closing them. The client
  // stays usable.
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
  // The opening round trips of the cached open sessions.
  std::vector<std::chrono::nanoseconds> PathRoundTrips() const override;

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

  // One cache slot per account. dialMu lets one task at a time open the
  // account's session; other accounts open theirs at the same time.
  struct Entry {
    std::shared_ptr<WSSSession> session;
    std::shared_ptr<AsyncSemaphore> dialMu = std::make_shared<AsyncSemaphore>(1);
  };

  const std::shared_ptr<const Options> options_;
  // mu: guards sessions_ and closeCount_; never held across a wait.
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;
  // Counts Close calls, so a dial that began before one can tell its session
  // must not be cached.
  std::uint64_t closeCount_ = 0;
};

// The defaults and the given logger.
std::shared_ptr<WSSClient> NewWSSClient(quillot::transport::Logger logger);
std::shared_ptr<WSSClient> NewWSSClient(WSSClientOptions options);

}  // namespace quillot::transport
