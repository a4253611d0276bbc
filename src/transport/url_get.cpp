#include "transport/url_get.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "transport/dial.hpp"
#include "transport/http_connection.hpp"
#include "transport/tls.hpp"

namespace quillot::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
// Only the status matters; a longer answer is not worth reading.
constexpr std::uint64_t kMaxAnswerBody = 64 * 1024;

std::string hostHeader(const GetTarget& t) {
  const bool defaultPort = t.port == (t.tls ? "443" : "80");
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  return defaultPort ? host : host + ":" + t.port;
}

HTTPRequest makeRequest(const GetTarget& t) {
  HTTPRequest req{http::verb::get, t.target, 11};
  req.set(http::field::host, hostHeader(t));
  req.set(http::field::user_agent, "Quillot");
  req.set(http::field::connection, "close");
  return req;
}

Error contextEnd(const ContextPtr& ctx) {
  return ErrOrCanceled(*ctx);
}

// Runs on the socket's strand, like the closer: a close posted there from
// the context's end can never run during a read or write that this
// coroutine starts from another thread, and the socket is closed here on
// every way out, not only when the last reference to it goes.
asio::awaitable<Result<unsigned>> plainGet(ContextPtr ctx, tcp::socket socket, const GetTarget& t) {
  // Shared with the closer, which may run after this frame is gone.
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  auto reg = OnDoneOn(ctx, sock->get_executor(), [sock] {
    boost::system::error_code ignored;
    sock->close(ignored);
  });
  // The deadline on the stream as well: should the process's deadline
  // thread be late to end ctx, the socket still goes at the deadline.
  asio::steady_timer limit(sock->get_executor());
  auto cut = std::make_shared<bool>(false);  // the handler may run after this frame
  if (auto deadline = ctx->Deadline()) {
    limit.expires_at(*deadline);
    limit.async_wait([sock, cut](boost::system::error_code ec) {
      if (ec) return;
      *cut = true;
      boost::system::error_code ignored;
      sock->close(ignored);
    });
  }
  struct Closer {
    tcp::socket& s;
    asio::steady_timer& limit;
    ~Closer() {
      boost::system::error_code ignored;
      limit.cancel();
      s.close(ignored);
    }
  } closer{*sock, limit};
  auto req = makeRequest(t);
  auto [wec, wn] = co_await http::async_write(*sock, req, tuple);
  if (*cut) co_return Fail(ErrorCode::kDeadline, kDeadlineExceeded);
  if (ctx->Done()) co_return std::unexpected(contextEnd(ctx));
  if (wec) co_return Fail(ErrorCode::kTransport, "write: " + wec.message());
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBody);
  auto [rec, rn] = co_await http::async_read(*sock, buf, parser, tuple);
  if (ctx->Done()) co_return std::unexpected(contextEnd(ctx));
  if (*cut) co_return Fail(ErrorCode::kDeadline, kDeadlineExceeded);
  // An over-long body still came with its status line.
  if (rec && !(rec == http::error::body_limit && parser.is_header_done()))
    co_return Fail(ErrorCode::kTransport, "read: " + rec.message());
  boost::system::error_code ignored;
  sock->shutdown(tcp::socket::shutdown_both, ignored);
  co_return parser.get().result_int();
}

}  // namespace

asio::awaitable<Result<unsigned>> SendGet(ContextPtr ctx, GetTarget t) {
  auto socket = co_await DialTCP(ctx, t.host, t.port);
  if (!socket) co_return std::unexpected(socket.error());
  if (!t.tls) {
    auto strand = socket->get_executor();
    co_return co_await asio::co_spawn(strand, plainGet(ctx, std::move(*socket), t),
                                      asio::use_awaitable);
  }

  auto tls = SharedClientTLSContext();
  if (!tls) co_return Fail(ErrorCode::kTransport, ClientTLSContextError());
  HTTPConnection conn(std::move(*socket), *tls);
  if (auto hs = co_await conn.Handshake(ctx, t.host); !hs) co_return std::unexpected(hs.error());
  auto rt = co_await conn.Exchange(ctx, makeRequest(t));
  if (!rt.status) co_return std::unexpected(rt.status.error());
  co_return rt.code;
}

}  // namespace quillot::transport
