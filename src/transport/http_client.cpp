/*
 * Carries activity calls over HTTPS POST. Each operation fills a request struct and goes through
 * operation() to CallRPC, which encodes the packet, builds the baseinfo query and the request, and
 * bounds the call with deadlines. roundTrip then takes a pooled connection, exchanges the request,
 * and either returns the connection to the pool or retries an unsent request. The endpoint is
 * parsed once in the constructor; a parse failure is kept and reported by every call and by
 * WarmUp.
 */
#include "transport/http_client.hpp"

#include "core/host_port.hpp"

#include <cstdarg>
#include <cstdio>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include "async/for_each_bounded.hpp"
#include "core/text.hpp"
#include "huya/baseinfo.hpp"
#include "huya/constants.hpp"
#include "huya/cookie.hpp"
#include "transport/endpoints.hpp"
#include "transport/gzip.hpp"
#include "transport/tls.hpp"

namespace quillot::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// A connection that served earlier requests may have been closed by the
// server in the instant before we used it; the request then never reached
// it and goes out once more on a fresh connection.
constexpr int kMaxUnsentAttempts = 3;

// Status errors quote at most this much of the body.
constexpr std::size_t kStatusBodyQuote = 200;

std::string formatDuration(std::chrono::milliseconds d) {
  // 30000 ms prints "30s"; 1500 ms prints "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Result<EndpointURL> ParseEndpoint(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!StartsWithNoCaseASCII(url, scheme)) {
    return Fail(ErrorCode::kInvalidInput, "endpoint must be an https URL");
  }
  std::string_view rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('#'));
  const auto authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view pathAndQuery =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // Only the text after the last '@' is kept as host and port, so user information never reaches
  // the Host header.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  EndpointURL ep;
  auto parts = SplitHostPort(authority);
  if (!parts) return Fail(ErrorCode::kInvalidInput, "endpoint has a malformed host");
  ep.host = std::move(parts->host);
  const std::string_view portText = parts->port;
  if (ep.host.empty()) return Fail(ErrorCode::kInvalidInput, "endpoint has no host");
  if (!portText.empty()) {
    unsigned port = 0;
    for (char c : portText) {
      // Checking before each new digit keeps the value at most about ten times 65535, so a long
      // run of digits cannot overflow.
      if (c < '0' || c > '9' || port > 65535)
        return Fail(ErrorCode::kInvalidInput, "endpoint has a malformed port");
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    // Rejects port 0 and values such as 65536.
    if (port == 0 || port > 65535)
      return Fail(ErrorCode::kInvalidInput, "endpoint has a malformed port");
    ep.port = std::string(portText);
  } else {
    // The implied 443 is left out of the Host header below.
    ep.port = "443";
  }
  // A host containing ':' is an IPv6 literal and gets its brackets back for the Host header and
  // the display form.
  const std::string bracketed =
      ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  ep.hostHeader = portText.empty() ? bracketed : bracketed + ":" + ep.port;
  ep.target = pathAndQuery.empty() ? "/" : std::string(pathAndQuery);
  if (ep.target.front() == '?') ep.target.insert(0, "/");
  const std::string_view path = pathAndQuery.substr(0, pathAndQuery.find('?'));
  // The display form drops the query; the error messages of CallRPC use it.
  ep.display = "https://" + ep.hostHeader + (path.empty() ? "/" : std::string(path));
  return ep;
}

HTTPRequest BuildHTTPRequest(const EndpointURL& endpoint, std::string_view baseinfo,
                             taf::ByteBuffer body) {
  HTTPRequest req;
  req.method(http::verb::post);
  std::string target;
  // 10 is the length of "?baseinfo=".
  target.reserve(endpoint.target.size() + 10 + baseinfo.size());
  target.append(endpoint.target).append("?baseinfo=").append(baseinfo);
  req.target(target);
  req.version(11);
  req.set(http::field::host, endpoint.hostHeader);
  req.set(http::field::user_agent, kBrowserUserAgent);
  req.set(http::field::origin, kPageOrigin);
  req.set(http::field::referer, std::string(kPageOrigin) + "/");
  req.set(http::field::content_type, "application/octet-stream");
  req.set(http::field::accept_language, "zh-CN,zh;q=0.9");
  req.body() = std::move(body);
  // Sets Content-Length from the body.
  req.prepare_payload();
  return req;
}

namespace {

// An empty endpoint falls back to DefaultEndpoint(); a timeout of zero or less falls back to the
// default HTTP limit.
HTTPClientOptions withDefaults(HTTPClientOptions o) {
  if (o.endpoint.empty()) o.endpoint = DefaultEndpoint();
  if (o.callTimeout <= std::chrono::milliseconds::zero()) o.callTimeout = kDefaultHTTPTimeLimit;
  return o;
}

}  // namespace

// Relies on options_ being declared before endpoint_ and pool_, so both read the options after
// defaults are applied. A null TLS option means the pool uses the shared context.
HTTPClient::HTTPClient(Options options)
    : options_(withDefaults(std::move(options))),
      endpoint_(ParseEndpoint(options_.endpoint)),
      pool_(std::make_shared<HTTPPool>(options_.tls ? options_.tls : SharedClientTLSContext(),
                                       HTTPPool::Options{})) {}

std::shared_ptr<HTTPClient> NewHTTPClient(::quillot::transport::Logger logger) {
  return std::make_shared<HTTPClient>(HTTPClientOptions{.logger = std::move(logger)});
}

std::shared_ptr<HTTPClient> NewHTTPClient(HTTPClientOptions options) {
  return std::make_shared<HTTPClient>(std::move(options));
}

void HTTPClient::logf(const char* format, ...) const {
  if (!options_.logger) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The length is measured on a copy, because a va_list can be consumed only once. The second
  // vsnprintf writes n + 1 bytes to make room for the terminating NUL, which the resize then trims
  // off.
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line;
  if (n > 0) {
    line.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(line.data(), line.size(), format, args);
    line.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  options_.logger(line);
}

const ProxyEnv& HTTPClient::proxy() const {
  // An explicit proxy setting in the options overrides the environment's.
  return options_.proxy ? *options_.proxy : ProxyEnvironment();
}

PoolStats HTTPClient::Stats() const {
  return pool_->Stats();
}

huya::ActivityUserID HTTPClient::buildUser(std::int64_t uid, std::string_view cookie,
                                           std::string_view ua) const {
  return huya::NewActivityUserID(uid, cookie, ua);
}

asio::awaitable<RoundTrip> HTTPClient::roundTrip(ContextPtr ctx, const EndpointURL& ep,
                                                 const HTTPRequest& req) {
  // Makes at most kMaxUnsentAttempts attempts. It retries only when the request failed without
  // being sent on a reused connection while the context is still live. A failure on a fresh
  // connection, or any failure after sending, goes straight back to the caller.
  for (int attempt = 1;; ++attempt) {
    auto conn = co_await pool_->Get(ctx, ep.host, ep.port, proxy());
    if (!conn) {
      RoundTrip failed;
      failed.status = std::unexpected(conn.error());
      co_return failed;
    }
    const bool wasReused = (*conn)->reused;
    RoundTrip rt = co_await (*conn)->Exchange(ctx, req);
    // Only a successful, reusable exchange returns the connection to the pool; every other
    // connection is not put back.
    if (rt.status && rt.reusable) {
      pool_->Put(ep.host, ep.port, std::move(*conn));
    } else if (!rt.status && !rt.sent && wasReused && !ctx->Done() &&
               attempt < kMaxUnsentAttempts) {
      continue;
    }
    co_return rt;
  }
}

asio::awaitable<Result<wup::Response>> HTTPClient::CallRPC(ContextPtr ctx, std::string_view service,
                                                           std::string_view method,
                                                           const taf::Marshaler& reqStruct,
                                                           taf::Unmarshaler* respStruct,
                                                           const CallOptions& opt) {
  // A request ID of 0 is sent as 1.
  const std::int32_t requestID = opt.RequestID == 0 ? 1 : opt.RequestID;
  auto packet = wup::NewRequest(std::string(service), std::string(method), requestID);
  if (auto s = packet.WriteStruct(huya::kRequestKey, reqStruct); !s)
    co_return std::unexpected(s.error());
  auto bytes = packet.Encode();
  if (!bytes) co_return std::unexpected(bytes.error());
  auto base = huya::GenerateHTTPBaseinfo(opt.UID, opt.GUID, opt.Cookie);
  if (!base) co_return std::unexpected(base.error());
  const auto& ep = endpoint_;
  // A malformed endpoint fails each call here, after encoding and before any network work.
  if (!ep) co_return std::unexpected(ep.error());
  const std::size_t bodySize = bytes->size();
  const HTTPRequest req = BuildHTTPRequest(*ep, *base, std::move(*bytes));

  // The caller's context, bounded by the client's time limit and then by the
  // call's own timeout; all of them close the socket when they end.
  // A caller deadline that comes first already bounds the call; skipping the
  // extra context saves a timer per call on the hot path.
  const auto limit = options_.callTimeout;
  const auto limitAt = Context::Clock::now() + limit;
  const bool needLimit = !ctx->Deadline() || *ctx->Deadline() > limitAt;
  // With a 5 s limit, a caller deadline 2 s away is used as it is, saving a timer. A caller
  // deadline 10 s away, or none at all, gets a child context ending 5 s from now.
  ContextPtr limited = needLimit ? Context::WithDeadline(ctx, limitAt) : ctx;
  ContextPtr callCtx =
      opt.Timeout.count() > 0 ? Context::WithTimeout(limited, opt.Timeout) : limited;

  logf("[HTTP] POST %.*s.%.*s body=%zuB", static_cast<int>(service.size()), service.data(),
       static_cast<int>(method.size()), method.data(), bodySize);

  RoundTrip rt = co_await roundTrip(callCtx, *ep, req);
  if (!rt.status) {
    // Say which bound ended the call rather than how the socket noticed.
    Error cause = rt.status.error();
    // The caller's own cancellation or deadline is reported first. Otherwise a finished call
    // context is reported as a deadline, naming the client limit only when that separate context
    // has ended. Otherwise the socket's error is kept.
    if (auto err = ctx->Err()) {
      cause = *err;
    } else if (callCtx->Done()) {
      const bool limitFirst = limited != ctx && limited->Done();
      cause = Error(ErrorCode::kDeadline, limitFirst ? std::string(kDeadlineExceeded) +
                                                           " (client time limit " +
                                                           formatDuration(limit) + ")"
                                                     : std::string(kDeadlineExceeded));
    }
    co_return Fail(cause.code, "POST " + ep->display + ": " + cause.message);
  }

  std::string body = std::move(rt.body);
  // Decompressing comes before the status check, so a status error quotes readable text.
  if (LooksGzipped(body)) {
    auto plain = Gunzip(body);
    if (!plain) co_return std::unexpected(plain.error());  // coded by the decompressor
    body = std::move(*plain);
  }
  // Any status outside 2xx fails with kStatus and quotes at most the first 200 bytes of the body.
  if (rt.code < 200 || rt.code >= 300) {
    co_return Fail(ErrorCode::kStatus, "http status " + std::to_string(rt.code) + ": " +
                                           body.substr(0, kStatusBodyQuote));
  }
  wup::Response resp;
  if (auto s = resp.Decode(std::string_view(body)); !s) co_return std::unexpected(s.error());
  // With no response struct, only the envelope is decoded. A present struct missing from the
  // response fails with kProtocol.
  if (respStruct) {
    auto found = resp.ReadStruct(huya::kResponseKey, *respStruct);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) {
      co_return Fail(ErrorCode::kProtocol,
                     std::string(service) + "." + std::string(method) + " 响应缺少 tRsp/tResp");
    }
  }
  co_return resp;
}

template <class Resp, class Req>
asio::awaitable<Reply<Resp>> HTTPClient::operation(ContextPtr ctx, std::string_view function,
                                                   const Req& req, const CallOptions& opt) {
  Reply<Resp> reply;
  // The response struct exists before the call, so fields decoded before a failure still reach the
  // caller beside err.
  reply.resp.emplace();
  auto r =
      co_await CallRPC(std::move(ctx), huya::kActivityServant, function, req, &*reply.resp, opt);
  if (!r) reply.err = r.error();
  co_return reply;
}

asio::awaitable<Reply<huya::GetUserScoreResp>> HTTPClient::QueryUserScore(ContextPtr ctx,
                                                                          std::int64_t uid,
                                                                          std::string_view cookie,
                                                                          std::int32_t sid) {
  huya::GetUserScoreReq req;
  req.User = buildUser(uid, cookie, huya::kHTTPHuyaUA);
  req.SID = sid;
  const CallOptions opt{.UID = uid, .GUID = {}, .Cookie = std::string(cookie), .RequestID = 2};
  // Each operation sends its own fixed request ID: 2 here, 1 for the prize list and for the
  // exchange, 6 for the records.
  co_return co_await operation<huya::GetUserScoreResp>(std::move(ctx), huya::kFuncGetUserScore, req,
                                                       opt);
}

asio::awaitable<Reply<huya::GetActPrizeListResp>> HTTPClient::GetActPrizeList(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) {
  huya::GetActPrizeListReq req;
  req.User = buildUser(uid, cookie, huya::kHTTPHuyaUA);
  req.SID = sid;
  const CallOptions opt{.UID = uid, .GUID = {}, .Cookie = std::string(cookie), .RequestID = 1};
  co_return co_await operation<huya::GetActPrizeListResp>(std::move(ctx),
                                                          huya::kFuncGetActPrizeList, req, opt);
}

asio::awaitable<Reply<huya::GetUserPrizeRecordsResp>> HTTPClient::GetUserPrizeRecords(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) {
  huya::GetUserPrizeRecordsReq req;
  // The records call uses its own UA constant and also sets the user's GUID from the cookie's
  // "guid" value.
  req.User = buildUser(uid, cookie, huya::kHTTPRecordsHuyaUA);
  req.User.GUID = huya::CookieValue(cookie, "guid");
  req.SID = sid;
  const CallOptions opt{.UID = uid, .GUID = {}, .Cookie = std::string(cookie), .RequestID = 6};
  co_return co_await operation<huya::GetUserPrizeRecordsResp>(
      std::move(ctx), huya::kFuncGetUserPrizeRecords, req, opt);
}

asio::awaitable<Reply<huya::ScoreExchangePrizeResp>> HTTPClient::ScoreExchangePrize(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid, std::int32_t pid) {
  huya::ScoreExchangePrizeReq req;
  req.User = buildUser(uid, cookie, huya::kHTTPHuyaUA);
  req.SID = sid;
  req.PID = pid;
  req.ClientEnv = {};
  // The exchange request also carries an empty ClientEnv and IsRole 1.
  req.IsRole = 1;
  const CallOptions opt{.UID = uid, .GUID = {}, .Cookie = std::string(cookie), .RequestID = 1};
  co_return co_await operation<huya::ScoreExchangePrizeResp>(
      std::move(ctx), huya::kFuncScoreExchangePrize, req, opt);
}

asio::awaitable<void> HTTPClient::WarmUp(
    ContextPtr ctx, const std::vector<std::pair<std::int64_t, std::string>>& /*accounts*/,
    std::size_t connections) {
  // Connections are not tied to accounts over HTTP: only the count matters.
  const auto& ep = endpoint_;
  if (!ep) {
    logf("[HTTP] warm-up skipped: %s", ep.error().message.c_str());
    co_return;
  }
  const std::size_t have = pool_->Idle(ep->host, ep->port);
  // Nothing to do when the pool already holds enough idle connections. With 100 wanted and 30
  // idle, 70 dials run, at most 64 at a time.
  if (have >= connections) co_return;
  // At most kWarmUpParallel dials at once. Once a call has had to open its
  // own, the run has begun without waiting for the warm-up: dials under way
  // finish (calls may be waiting for them) but no more start, which would
  // only be surplus.
  const auto missesBefore = pool_->Stats().misses;
  co_await ForEachBounded(
      ctx, connections - have, kWarmUpParallel, [&](std::size_t) -> asio::awaitable<void> {
        // A rise in pool misses since the start means a call opened its own connection, so tasks
        // that have not started yet do nothing.
        if (pool_->Stats().misses != missesBefore) co_return;
        // Each dial gets its own time limit under ctx and is cancelled as soon as it returns. A
        // failure is only logged.
        auto one = Context::WithTimeout(ctx, options_.callTimeout);
        auto st = co_await pool_->Warm(one, ep->host, ep->port, proxy());
        one->Cancel();
        if (!st) logf("[HTTP] warm-up connection failed: %s", st.error().message.c_str());
      });
  // The logged count is what the pool really holds idle, which can be below the number asked for.
  logf("[HTTP] warm-up: %zu connections ready", pool_->Idle(ep->host, ep->port));
}

}  // namespace quillot::transport
