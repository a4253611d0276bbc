#include "transport/dial.hpp"

#include <fcntl.h>

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/host_port.hpp"

namespace quillot::transport {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxConnectResponse = 16 * 1024;

// Everything one dial touches, owned jointly by the dialling coroutine and the
// abort callback; both run on strand.
struct DialState {
  explicit DialState(asio::any_io_executor ex)
      : strand(std::move(ex)), resolver(strand), socket(strand), wake(strand) {}

  void abort() {
    if (finished) return;
    resolver.cancel();
    error_code ec;
    socket.close(ec);
    wake.cancel();
  }

  asio::any_io_executor strand;
  tcp::resolver resolver;
  tcp::socket socket;
  // A resolve runs on a helper thread and may not notice a cancel until the
  // name server answers, so the coroutine waits on this timer instead, woken
  // by whichever comes first.
  asio::steady_timer wake;
  bool finished = false;  // the socket has been handed out
  bool resolved = false;
  error_code resolveError;
  tcp::resolver::results_type results;
};

std::string printable(std::string_view s, std::size_t max) {
  std::string out;
  for (char c : s.substr(0, max)) {
    out.push_back(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F ? c : '?');
  }
  return out;
}

asio::awaitable<Status> resolve(std::shared_ptr<DialState> st, const std::string& host,
                                const std::string& port) {
  st->wake.expires_at(asio::steady_timer::time_point::max());
  st->resolver.async_resolve(host, port,
                             [st](const error_code& ec, tcp::resolver::results_type results) {
                               st->resolved = true;
                               st->resolveError = ec;
                               st->results = std::move(results);
                               st->wake.cancel();
                             });
  co_await st->wake.async_wait(tuple);
  if (!st->resolved) co_return Fail(ErrorCode::kCanceled, "aborted");
  if (st->resolveError) co_return Fail(ErrorCode::kTransport, st->resolveError.message());
  co_return Ok();
}

asio::awaitable<Status> proxyConnect(tcp::socket& socket, const std::string& target,
                                     const ProxyTarget& proxy) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.authorization.empty()) req += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  req += "\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(req), tuple);
  if (wec) co_return Fail(ErrorCode::kTransport, wec.message());
  std::string buf;
  auto [rec, headerEnd] = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(buf, kMaxConnectResponse), "\r\n\r\n", tuple);
  if (rec) co_return Fail(ErrorCode::kTransport, rec.message());
  // A tunnel must be silent until our TLS hello; bytes already here belong to
  // no one.
  if (buf.size() != headerEnd) {
    co_return Fail(ErrorCode::kProtocol, "unexpected data after the proxy's answer");
  }
  const std::string_view status(buf.data(), buf.find("\r\n"));
  // "HTTP/1.x 200 ..."
  const auto sp = status.find(' ');
  if (!status.starts_with("HTTP/1.") || sp == std::string_view::npos ||
      status.substr(sp + 1, 3) != "200") {
    // The proxy's words are quoted, but never the credentials it was sent:
    // masked before the cut, so that none straddling it keeps its beginning.
    co_return Fail(ErrorCode::kTransport,
                   "proxy refused CONNECT: " +
                       printable(MaskSecrets(std::string(status), proxy.secrets), 120));
  }
  co_return Ok();
}

// Default-constructible, as the result of a coroutine spawned onto a strand must be.
struct DialOutcome {
  Status status;
  std::optional<tcp::socket> socket;
};

asio::awaitable<Status> dialSteps(std::shared_ptr<DialState> st, ContextPtr ctx,
                                  const std::string& host, const std::string& port,
                                  const std::optional<ProxyTarget>& proxy) {
  const std::string target = JoinHostPort(host, port);
  const std::string& dialHost = proxy ? proxy->host : host;
  const std::string& dialPort = proxy ? proxy->port : port;
  const std::string what =
      proxy ? "proxyconnect tcp " + JoinHostPort(dialHost, dialPort) : "dial tcp " + target;
  auto ended = [&]() -> std::optional<Error> {
    if (auto err = ctx->Err()) return Error(err->code, what + ": " + err->message);
    return std::nullopt;
  };

  if (auto e = ended()) co_return std::unexpected(*e);
  auto resolved = co_await resolve(st, dialHost, dialPort);
  if (auto e = ended()) co_return std::unexpected(*e);
  if (!resolved) {
    co_return Fail(resolved.error().code,
                   what + ": lookup " + dialHost + ": " + resolved.error().message);
  }

  auto [cec, ep] = co_await asio::async_connect(st->socket, st->results, tuple);
  if (auto e = ended()) co_return std::unexpected(*e);
  if (cec) co_return Fail(ErrorCode::kTransport, what + ": " + cec.message());
  error_code ignored;
  st->socket.set_option(tcp::no_delay(true), ignored);
  // Asio opens sockets without close-on-exec: a child the program starts
  // must not hold a connection open after the program closed it.
  ::fcntl(st->socket.native_handle(), F_SETFD, FD_CLOEXEC);

  if (proxy) {
    auto tunnel = co_await proxyConnect(st->socket, target, *proxy);
    if (auto e = ended()) co_return std::unexpected(*e);
    if (!tunnel) co_return Fail(tunnel.error().code, what + ": " + tunnel.error().message);
  }
  co_return Ok();
}

// Runs on the strand, so handing the socket out cannot race with an abort.
// The references stay valid: dial() keeps the request alive until this ends.
asio::awaitable<DialOutcome> dialOn(std::shared_ptr<DialState> st, ContextPtr ctx,
                                    const std::string& host, const std::string& port,
                                    const std::optional<ProxyTarget>& proxy) {
  DialOutcome out;
  out.status = co_await dialSteps(st, std::move(ctx), host, port, proxy);
  st->finished = true;
  if (out.status) out.socket.emplace(std::move(st->socket));
  co_return out;
}

}  // namespace

namespace {

std::string stripBrackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

struct DialRequest {
  std::string host;
  std::string port;
  Result<std::optional<ProxyTarget>> proxy;
};

// Takes only pointers: the public entry points are plain functions that pack
// their by-value arguments here, since g++ 12 mishandles some class-type
// arguments (braced temporaries) copied into a coroutine frame.
asio::awaitable<Result<tcp::socket>> dial(ContextPtr ctx, std::shared_ptr<DialRequest> req) {
  if (!req->proxy) co_return std::unexpected(req->proxy.error());
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto st = std::make_shared<DialState>(strand);
  auto reg = OnDoneOn(ctx, strand, [st] { st->abort(); });
  DialOutcome out = co_await asio::co_spawn(
      strand, dialOn(st, ctx, req->host, req->port, *req->proxy), asio::use_awaitable);
  reg.Reset();
  if (!out.status) co_return std::unexpected(out.status.error());
  co_return std::move(*out.socket);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> DialTCPVia(ContextPtr ctx, std::string host, std::string port,
                                                std::optional<ProxyTarget> proxy) {
  auto req = std::make_shared<DialRequest>(
      DialRequest{stripBrackets(std::move(host)), std::move(port), std::move(proxy)});
  return dial(std::move(ctx), std::move(req));
}

asio::awaitable<Result<tcp::socket>> DialTCP(ContextPtr ctx, std::string host, std::string port) {
  host = stripBrackets(std::move(host));
  auto proxy = ProxyFor(ProxyEnvironment(), host, port);
  auto req = std::make_shared<DialRequest>(
      DialRequest{std::move(host), std::move(port), std::move(proxy)});
  return dial(std::move(ctx), std::move(req));
}

}  // namespace quillot::transport
