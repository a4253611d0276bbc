// The transport-neutral interface the facade and the grab runner speak through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/context.hpp"
#include "core/error.hpp"
#include "huya/activity.hpp"

namespace quillot::transport {

// Receives one line per transport event (already formatted, cookie-free).
// Called concurrently from many tasks.
using Logger = std::function<void(const std::string& line)>;

// A call gives back the response record it made (if it got that far) beside
// its error: a record read partly before a failure still reaches the page.
template <class T>
struct Reply {
  std::optional<T> resp;
  std::optional<Error> err;

  bool ok() const { return !err.has_value(); }
};

// All four operations may run concurrently on one client from many tasks.
// The cookie view must stay valid until the call completes (the caller awaits it).
class ActivityClient {
 public:
  virtual ~ActivityClient() = default;

  virtual boost::asio::awaitable<Reply<huya::GetUserScoreResp>> QueryUserScore(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) = 0;
  virtual boost::asio::awaitable<Reply<huya::GetActPrizeListResp>> GetActPrizeList(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) = 0;
  virtual boost::asio::awaitable<Reply<huya::GetUserPrizeRecordsResp>> GetUserPrizeRecords(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) = 0;
  virtual boost::asio::awaitable<Reply<huya::ScoreExchangePrizeResp>> ScoreExchangePrize(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid,
      std::int32_t pid) = 0;
};

// At most as many connections open at once during a warm-up, whatever the
// run's concurrency: enough to hide the round trips of many handshakes on a
// real network, few enough not to burst thousands of TLS handshakes (each
// holding tens of KiB until it ends) at the service and at our own cores in
// the seconds before a start.
inline constexpr std::size_t kWarmUpParallel = 64;

// Optional capability: open connections ahead of a start time so the first
// real call pays no handshake. Failures are only logged by the implementation.
class Warmable {
 public:
  virtual ~Warmable() = default;
  // accounts: (uid, cookie) of every account the run will use; connections: how
  // many pooled connections the run will use at once.
  virtual boost::asio::awaitable<void> WarmUp(
      ContextPtr ctx, const std::vector<std::pair<std::int64_t, std::string>>& accounts,
      std::size_t connections) = 0;
  // Round trips the transport timed on its own while warming up (one per
  // opened connection that made one), so a caller can tell whether its path
  // matches another's. Empty when it timed none.
  virtual std::vector<std::chrono::nanoseconds> PathRoundTrips() const { return {}; }
};

}  // namespace quillot::transport
