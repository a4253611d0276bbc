// The HTTPS transport: each call is one POST of a request packet to the RPC
// endpoint, with the base info (which carries the account's cookie) in the
// URL query. Calls share a keep-alive connection pool; nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/context.hpp"
#include "core/error.hpp"
#include "huya/activity.hpp"
#include "taf/type.hpp"
#include "transport/activity_client.hpp"
#include "transport/http_connection.hpp"
#include "transport/http_pool.hpp"
#include "transport/proxy.hpp"
#include "transport/user_agent.hpp"
#include "wup/wup.hpp"

namespace quillot::transport {

inline constexpr std::chrono::milliseconds kDefaultHTTPTimeLimit{15000};

struct CallOptions {
  std::int64_t UID = 0;
  std::string GUID;
  std::string Cookie;                    // goes into the base info as given
  std::int32_t RequestID = 0;            // 0 means 1
  std::chrono::milliseconds Timeout{0};  // > 0: a deadline for this call only
};

// The parts of an https endpoint URL a request needs.
struct EndpointURL {
  std::string host;        // without brackets
  std::string port;        // "443" unless given
  std::string hostHeader;  // host[:port], the port only when given
  std::string target;      // path (and any query of the endpoint), "/" at least
  std::string display;     // https://host[:port]/path: safe for error texts
};

// Accepts "https://host[:port][/path]"; user info and fragment are dropped.
Result<EndpointURL> ParseEndpoint(std::string_view url);

// The POST for one call: target = endpoint target + "?baseinfo=" + baseinfo,
// Host, then the five browser headers in their fixed order, Content-Length.
// No Cookie header: the cookie travels only inside the body and the base info.
HTTPRequest BuildHTTPRequest(const EndpointURL& endpoint, std::string_view baseinfo,
                             taf::ByteBuffer body);

// Settings of one HTTPClient, fixed when it is made.
// Every member has an initialiser so that designated initialisers may name
// only the members they set.
struct HTTPClientOptions {
  std::string endpoint{};  // empty: DefaultEndpoint()
  // The bound of one call, from the first dial to the last byte of the
  // answer; <= 0 means the transport default, kDefaultHTTPTimeLimit.
  std::chrono::milliseconds callTimeout{0};
  ::quillot::transport::Logger logger{};  // may be empty
  std::optional<ProxyEnv> proxy{};        // empty: the environment's
  std::shared_ptr<ssl::context> tls{};    // null: SharedClientTLSContext()
};

// Pooled connections belong to the io_context their calls ran on: destroy the
// client before that io_context. Safe for concurrent calls: nothing in it
// changes after construction except the pool, which guards itself.
class HTTPClient : public ActivityClient, public Warmable {
 public:
  using Options = HTTPClientOptions;

  // Fills the defaults in: options().endpoint and options().callTimeout are
  // the values in force.
  explicit HTTPClient(Options options = {});

  const Options& options() const { return options_; }

  // printf-style; does nothing without a logger.
  void logf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // One request and its response. respStruct may be null. Transport errors
  // read "POST <endpoint without query>: <cause>".
  boost::asio::awaitable<Result<wup::Response>> CallRPC(ContextPtr ctx, std::string_view service,
                                                        std::string_view method,
                                                        const taf::Marshaler& reqStruct,
                                                        taf::Unmarshaler* respStruct,
                                                        const CallOptions& opt);

  huya::ActivityUserID buildUser(std::int64_t uid, std::string_view cookie,
                                 std::string_view ua) const;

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

  // Opens and handshakes connections until `connections` are idle in the
  // pool; sends nothing. Failures are only logged.
  boost::asio::awaitable<void> WarmUp(
      ContextPtr ctx, const std::vector<std::pair<std::int64_t, std::string>>& accounts,
      std::size_t connections) override;

  PoolStats Stats() const;

 private:
  const ProxyEnv& proxy() const;
  boost::asio::awaitable<RoundTrip> roundTrip(ContextPtr ctx, const EndpointURL& ep,
                                              const HTTPRequest& req);
  template <class Resp, class Req>
  boost::asio::awaitable<Reply<Resp>> operation(ContextPtr ctx, std::string_view function,
                                                const Req& req, const CallOptions& opt);

  const Options options_;
  const Result<EndpointURL> endpoint_;  // parsed once: every call needs it
  std::shared_ptr<HTTPPool> pool_;
};

// Endpoint = DefaultEndpoint(), a 15 s time limit, the given logger.
std::shared_ptr<HTTPClient> NewHTTPClient(::quillot::transport::Logger logger);
std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions options);

}  // namespace quillot::transport
