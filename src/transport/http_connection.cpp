#include "transport/http_connection.hpp"

#include <poll.h>

#include <optional>

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "transport/dial.hpp"

namespace quillot::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxResponseHeader = 64 * 1024;
constexpr int kMaxInterimAnswers = 16;

Error describeRead(const error_code& ec, const SSL* ssl) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) {
    return Error(ErrorCode::kTransport, "server closed the connection before answering");
  }
  if (ec == http::error::body_limit) {
    return Error(ErrorCode::kProtocol,
                 "response body larger than " + std::to_string(kMaxResponseBody) + " bytes");
  }
  // Beast's own errors mean the bytes were not HTTP; the rest come from below.
  const bool malformed =
      ec.category() == http::make_error_code(http::error::bad_version).category();
  return Error(malformed ? ErrorCode::kProtocol : ErrorCode::kTransport, DescribeTLSError(ec, ssl));
}
}  // namespace

struct HTTPConnection::Shared {
  Shared(tcp::socket socket, ssl::context& tls)
      : strand(socket.get_executor()), stream(std::move(socket), tls) {}

  // Runs on strand. Closing the socket fails whatever is pending on it. An
  // abort that arrives after its operation finished finds a newer generation
  // and leaves the (possibly pooled) connection alone.
  void abort(std::uint64_t forGeneration) {
    if (forGeneration != generation) return;
    error_code ec;
    stream.socket().close(ec);
  }

  asio::any_io_executor strand;
  Stream stream;
  beast::flat_buffer buffer;
  std::uint64_t generation = 0;  // bumped on strand as each operation ends
};

namespace {

// Bytes that arrived beyond the last answer and were already taken off the
// socket: in our buffer, or in the TLS state, decrypted or not.
bool unreadBytes(HTTPConnection::Shared& s) {
  if (s.buffer.size() != 0) return true;
  SSL* ssl = s.stream.native_handle();
  return ssl != nullptr && SSL_has_pending(ssl) != 0;
}

}  // namespace

HTTPConnection::HTTPConnection(tcp::socket socket, ssl::context& tls)
    : s_(std::make_shared<Shared>(std::move(socket), tls)) {}

HTTPConnection::~HTTPConnection() = default;

namespace {

asio::awaitable<Status> handshakeSteps(std::shared_ptr<HTTPConnection::Shared> s, ContextPtr ctx,
                                       std::string host, std::string lead) {
  if (auto ready = PrepareTLSClient(s->stream, host); !ready) co_return ready;
  if (auto err = ctx->Err()) co_return std::unexpected(*err);
  auto [ec, unused] = co_await s->stream.async_handshake(tuple);
  if (auto err = ctx->Err()) co_return std::unexpected(*err);
  if (ec)
    co_return Fail(ErrorCode::kTransport, lead + DescribeTLSError(ec, s->stream.native_handle()));
  co_return Ok();
}

asio::awaitable<RoundTrip> exchangeSteps(std::shared_ptr<HTTPConnection::Shared> s, ContextPtr ctx,
                                         const HTTPRequest& req) {
  RoundTrip r;
  if (auto err = ctx->Err()) {
    r.status = std::unexpected(*err);
    co_return r;
  }
  auto [wec, written] = co_await http::async_write(s->stream, req, tuple);
  if (wec) {
    // An incomplete request is never acted on by the server.
    r.status = Fail(ErrorCode::kTransport,
                    "writing request: " + DescribeTLSError(wec, s->stream.native_handle()));
    co_return r;
  }
  r.sent = true;
  // Interim answers (1xx) may precede the final one and say nothing about
  // the request's outcome: skip them and read on. A peer sending them without
  // end is cut off rather than followed.
  std::optional<http::response_parser<http::string_body>> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(kMaxResponseHeader);
    parser->body_limit(kMaxResponseBody);
    auto [rec, read] = co_await http::async_read(s->stream, s->buffer, *parser, tuple);
    if (rec) {
      r.status = std::unexpected(describeRead(rec, s->stream.native_handle()));
      co_return r;
    }
    const unsigned code = parser->get().result_int();
    if (code < 100 || code >= 200) break;
    if (code == 101) {
      r.status = Fail(ErrorCode::kProtocol, "server switched protocols without being asked");
      co_return r;
    }
    if (interim + 1 >= kMaxInterimAnswers) {
      r.status = Fail(ErrorCode::kProtocol, "too many interim answers before the response");
      co_return r;
    }
  }
  auto& res = parser->get();
  r.code = res.result_int();
  r.date = std::string(res[http::field::date]);
  r.reusable = res.keep_alive() && parser->is_done() && !unreadBytes(*s);
  r.body = std::move(res.body());
  // An answer is a few KiB; an idle connection need not keep that room.
  if (r.reusable) s->buffer.shrink_to_fit();
  co_return r;
}

// Wrappers that close the operation's generation on the strand.
asio::awaitable<Status> handshakeOn(std::shared_ptr<HTTPConnection::Shared> s, ContextPtr ctx,
                                    std::string host, std::string lead) {
  Status st = co_await handshakeSteps(s, std::move(ctx), std::move(host), std::move(lead));
  ++s->generation;
  co_return st;
}

asio::awaitable<RoundTrip> exchangeOn(std::shared_ptr<HTTPConnection::Shared> s, ContextPtr ctx,
                                      const HTTPRequest& req) {
  RoundTrip r = co_await exchangeSteps(s, std::move(ctx), req);
  ++s->generation;
  co_return r;
}

}  // namespace

asio::awaitable<Status> HTTPConnection::Handshake(ContextPtr ctx, std::string host,
                                                  std::string lead) {
  auto s = s_;
  // Read on the caller's side while no operation runs: no race with the strand.
  const auto gen = s->generation;
  auto reg = OnDoneOn(ctx, s->strand, [s, gen] { s->abort(gen); });
  Status st = co_await asio::co_spawn(
      s->strand, handshakeOn(s, ctx, std::move(host), std::move(lead)), asio::use_awaitable);
  co_return st;
}

asio::awaitable<RoundTrip> HTTPConnection::Exchange(ContextPtr ctx, const HTTPRequest& req) {
  auto s = s_;
  const auto gen = s->generation;
  auto reg = OnDoneOn(ctx, s->strand, [s, gen] { s->abort(gen); });
  RoundTrip r = co_await asio::co_spawn(s->strand, exchangeOn(s, ctx, req), asio::use_awaitable);
  reused = true;
  co_return r;
}

bool HTTPConnection::PeerGone() const {
  if (unreadBytes(*s_)) return true;
  auto& socket = s_->stream.socket();
  if (!socket.is_open()) return true;
  // Before its first request, readable proves nothing: a TLS 1.3 server sends
  // its session tickets after the handshake and they wait unread in an idle
  // connection; only a hang-up (the server's FIN) or an error counts. After
  // an answer, anything more belongs to no request of ours, and a request
  // sent now could be answered by it.
  const short watch = reused ? POLLIN | POLLRDHUP : POLLRDHUP;
  pollfd pfd{socket.native_handle(), watch, 0};
  const int n = ::poll(&pfd, 1, 0);
  if (n < 0) return true;
  return (pfd.revents & (watch | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace quillot::transport
