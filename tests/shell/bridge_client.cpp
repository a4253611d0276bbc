/*
 * Turns Boost.Beast's asynchronous HTTP and WebSocket operations into blocking calls, always aimed
 * at 127.0.0.1. Each operation starts with a completion handler that records its error and sets a
 * done flag. RunBounded then runs the io_context for at most ten seconds and closes the socket if
 * the flag is still unset. Send uses a fresh io_context per request and returns a default
 * HttpReply (status 0) on any failure. EventClient keeps its io_context, stream and read buffer in
 * a heap State, so moving the client moves only the pointer while the stream keeps its io_context.
 */
#include "bridge_client.hpp"

#include <chrono>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace quillot::shell::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kLimit = std::chrono::seconds(10);

// Runs the io_context until the started operation is done or the limit
// passes; on timeout the socket is closed so that nothing waits forever.
template <class Socket>
bool RunBounded(asio::io_context& ioc, Socket& socket, const bool& done) {
  // restart is required because an earlier run_for that ran out of work leaves the io_context
  // stopped, and a stopped context would return at once.
  ioc.restart();
  // Returns as soon as no handlers remain pending, so a finished operation ends the wait early.
  ioc.run_for(kLimit);
  if (done) return true;
  boost::system::error_code ignored;
  // Closing cancels the pending operations, so their handlers run with an error instead of
  // touching the caller's stack locals after they are gone.
  socket.close(ignored);
  ioc.restart();
  // This extra second gives those cancelled handlers time to run before the caller's done and
  // result variables go out of scope.
  ioc.run_for(std::chrono::seconds(1));
  return false;
}

bool ConnectBounded(asio::io_context& ioc, tcp::socket& socket, std::uint16_t port) {
  bool done = false;
  boost::system::error_code result;
  socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                       [&](boost::system::error_code ec) {
                         result = ec;
                         done = true;
                       });
  // False on timeout or on a connect error, for example connection refused when nothing listens on
  // the port.
  return RunBounded(ioc, socket, done) && !result;
}

std::string Lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

HttpReply Send(std::uint16_t port, const HttpRequest& request) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  HttpReply reply;
  // The status stays 0, which a test can tell apart from any real HTTP status.
  if (!ConnectBounded(ioc, socket, port)) return reply;

  // 11 selects HTTP/1.1.
  http::request<http::string_body> req{http::string_to_verb(request.method), request.target, 11};
  bool hasHost = false;
  for (const auto& [name, value] : request.headers) {
    req.set(name, value);
    // The comparison ignores case, so a test that passes "HOST" also suppresses the default Host.
    hasHost = hasHost || Lower(name) == "host";
  }
  // omitHost lets a test send a request with no Host field at all.
  if (!hasHost && !request.omitHost)
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = request.body;
  req.prepare_payload();
  // Asks the server to close after this one reply, since each Send uses its own connection.
  req.keep_alive(false);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Allows reply bodies up to 64 << 20 = 67,108,864 bytes.
  parser.body_limit(64u << 20);
  // A HEAD reply announces a length but carries no body, so without skip the parser would wait for
  // bytes that never arrive.
  if (request.method == "HEAD") parser.skip(true);
  bool done = false;
  beast::error_code result;
  // The request may be refused before its body is read: write and read at once.
  http::async_write(socket, req, [](beast::error_code, std::size_t) {});
  // Only the read handler sets done, so a write error surfaces only through the read that follows
  // it.
  http::async_read(socket, buffer, parser, [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!RunBounded(ioc, socket, done) || result) return reply;
  const auto& res = parser.get();
  reply.status = res.result_int();
  for (const auto& field : res) {
    // Names are lowercased so that Header lookups use lowercase keys; when a field repeats, its
    // last value wins.
    reply.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
  }
  reply.body = res.body();
  return reply;
}

struct EventClient::State {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
};

// Private, so a client exists only through Connect, which returns it already connected.
EventClient::EventClient() : state_(std::make_unique<State>()) {}
EventClient::EventClient(EventClient&&) noexcept = default;
EventClient& EventClient::operator=(EventClient&&) noexcept = default;
EventClient::~EventClient() = default;

std::optional<EventClient> EventClient::Connect(
    std::uint16_t port, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers, int* refusedStatus) {
  EventClient client;
  auto& ws = client.state_->ws;
  if (!ConnectBounded(client.state_->ioc, ws.next_layer(), port)) return std::nullopt;
  // The headers are copied into the lambda because the decorator outlives this call, while the
  // parameter is only a reference.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  bool done = false;
  beast::error_code ec;
  ws.async_handshake(res, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  if (!RunBounded(client.state_->ioc, ws.next_layer(), done) || ec) {
    // res holds the server's reply when it answered with something other than an upgrade, for
    // example 401 for a missing token.
    if (refusedStatus) *refusedStatus = res.result_int();
    return std::nullopt;
  }
  return client;
}

std::optional<std::string> EventClient::Read() {
  bool done = false;
  beast::error_code ec;
  // Clearing the buffer leaves only this message in it, not the previous one.
  state_->buffer.clear();
  state_->ws.async_read(state_->buffer, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  // A close from the server completes the read with an error, so after the last message Read
  // returns nullopt.
  if (!RunBounded(state_->ioc, state_->ws.next_layer(), done) || ec) return std::nullopt;
  return beast::buffers_to_string(state_->buffer.data());
}

}  // namespace quillot::shell::testing
