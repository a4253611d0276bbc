#include "transport/url_get.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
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

asio::awaitable<Result<unsigned>> plainGet(ContextPtr ctx, tcp::socket socket, const GetTarget& t) {
  // Shared with the closer, which may run after this frame is gone.
  auto sock = std::make_shared<tcp::socket>(std::move(socket));
  auto reg = OnDoneOn(ctx, sock->get_executor(), [sock] {
    boost::system::error_code ignored;
    sock->close(ignored);
  });
  auto req = makeRequest(t);
  auto [wec, wn] = co_await http::async_write(*sock, req, tuple);
  if (ctx->Done()) co_return std::unexpected(contextEnd(ctx));
  if (wec) co_return Fail(ErrorCode::kTransport, "write: " + wec.message());
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBody);
  auto [rec, rn] = co_await http::async_read(*sock, buf, parser, tuple);
  if (ctx->Done()) co_return std::unexpected(contextEnd(ctx));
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
  if (!t.tls) co_return co_await plainGet(ctx, std::move(*socket), t);

  auto tls = SharedClientTLSContext();
  if (!tls) co_return Fail(ErrorCode::kTransport, ClientTLSContextError());
  HTTPConnection conn(std::move(*socket), *tls);
  if (auto hs = co_await conn.Handshake(ctx, t.host); !hs) co_return std::unexpected(hs.error());
  auto rt = co_await conn.Exchange(ctx, makeRequest(t));
  if (!rt.status) co_return std::unexpected(rt.status.error());
  co_return rt.code;
}

}  // namespace quillot::transport
