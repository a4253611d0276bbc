#include "shell/bridge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "shell/event_stream.hpp"
#include "shell/http_reply.hpp"
#include "shell/request_checks.hpp"
#include "shell/static_files.hpp"
#include "shell/token.hpp"

namespace quillot::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ojson = nlohmann::ordered_json;
using detail::Dump;
using detail::Header;
using detail::JsonError;
using detail::PathOf;
using detail::Reply;

namespace {

// Completion token that returns the error code together with the result as a tuple instead of
// throwing, so each await below tests ec itself.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Applied to each request read and each response write; an idle keep-alive connection is closed
// once it runs out.
constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr std::string_view kCallPrefix = "/api/call/";
constexpr std::string_view kEventsPath = "/api/events";
// A refusal sent before a request could be read answers as HTTP/1.1 and
// closes the connection.
constexpr unsigned kHTTP11 = 11;
constexpr bool kNoKeepAlive = false;

// Where a request may carry the token: the event stream's WebSocket cannot
// set a header from the page, so its address may carry it instead.
enum class TokenPlace { kHeader, kHeaderOrQuery };

// Runs one facade operation; the argument array has been checked already.
std::string RunBinding(const app::Binding& binding, const nlohmann::json& args) {
  // Success goes under result and a facade error under error; the page tells them apart by key,
  // while the HTTP status stays 200.
  ojson out;
  try {
    auto result = binding.call(args);
    if (result) {
      out["result"] = std::move(*result);
    } else {
      out["error"] = result.error().message;
    }
  } catch (const std::exception& e) {
    // Bindings promise not to throw; if one does, the page still gets an answer.
    out = ojson();
    out["error"] = std::string("内部错误: ") + e.what();
  }
  return Dump(out);
}

// A coroutine wrapper so the call can be spawned onto a thread pool; args is taken by value and
// lives in the coroutine frame, not in the request handler's.
asio::awaitable<std::string> CallBinding(const app::Binding* binding, nlohmann::json args) {
  co_return RunBinding(*binding, args);
}

}  // namespace

struct Bridge::Impl {
  // A worker count of zero is raised to one, so every lane has a thread to run its calls.
  explicit Impl(BridgeOptions opts)
      : options(std::move(opts)),
        workers(options.workers == 0 ? 1 : options.workers),
        controlWorkers(options.controlWorkers == 0 ? 1 : options.controlWorkers),
        historyWorkers(options.historyWorkers == 0 ? 1 : options.historyWorkers) {}

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> serveConnection(tcp::socket socket);
  asio::awaitable<http::message_generator> handle(http::request<http::string_body>& req,
                                                  bool keepAlive);
  asio::awaitable<http::message_generator> handleCall(http::request<http::string_body>& req,
                                                      std::string_view op, bool keepAlive);
  // A refusal for an API or event request, or nothing when it may proceed.
  std::optional<http::message_generator> refuseApi(const http::request<http::string_body>& req,
                                                   bool keepAlive, TokenPlace tokenPlace);

  // Registers a connection's closer for Stop; unregisters on scope exit.
  struct Tracked {
    Impl& impl;
    std::uint64_t id;
    // Runs when the connection's coroutine frame ends, by return or by destruction, so Stop never
    // calls a closer for a finished connection.
    ~Tracked() { impl.connections.erase(id); }
  };
  // Ids only grow, so a new connection never reuses a closed connection's id.
  Tracked track(std::function<void()> closer) {
    const std::uint64_t id = nextConnection++;
    connections.emplace(id, std::move(closer));
    return Tracked{*this, id};
  }

  BridgeOptions options;
  std::string token;
  std::uint16_t port = 0;
  // Points into options.bindings; with duplicate names the first binding wins, since emplace keeps
  // an existing key.
  std::unordered_map<std::string, const app::Binding*> operations;
  // Each lane has its own counter, so a burst of one kind cannot use up the limit of another.
  std::atomic<std::size_t> pendingCalls{0};    // account calls
  std::atomic<std::size_t> pendingControl{0};  // control calls
  std::atomic<std::size_t> pendingHistory{0};  // history reads
  // Open connections and how to close each; touched on the io thread only,
  // and declared before ioc so that frames destroyed with it can unregister.
  std::unordered_map<std::uint64_t, std::function<void()>> connections;
  std::uint64_t nextConnection = 1;

  // One io thread: every connection's state is touched only there.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::thread_pool workers;
  asio::thread_pool controlWorkers;
  asio::thread_pool historyWorkers;
  std::thread ioThread;
  std::once_flag stopOnce;
};

Bridge::Bridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Creates the access token, fills in default asset and event sources, indexes the bindings by name
// and binds the listener before any thread starts, so every failure leaves nothing running.
Result<std::unique_ptr<Bridge>> Bridge::Start(BridgeOptions options) {
  auto token = NewToken();
  if (!token) return std::unexpected(token.error());
  if (!options.assets) options.assets = std::make_shared<EmbeddedAssets>();
  if (!options.events) options.events = std::make_shared<EventHub>();

  auto impl = std::make_unique<Impl>(std::move(options));
  impl->token = std::move(*token);
  for (const auto& binding : impl->options.bindings) {
    impl->operations.emplace(binding.name, &binding);
  }

  // Port 0 asks the system for a free port; the real port is read back from the bound socket
  // below.
  const std::uint16_t wanted = impl->options.port;
  auto fail = [&](const char* step, const boost::system::error_code& ec) {
    return Fail(ErrorCode::kTransport,
                std::string(step) + " 127.0.0.1:" + std::to_string(wanted) + ": " + ec.message());
  };
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), wanted);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("listen", ec);
  // A failure here is overwritten by bind's result and does not stop the start.
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("listen", ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return fail("listen", ec);

  // The completion handler drops any exception from the accept loop.
  asio::co_spawn(impl->ioc, impl->acceptLoop(), [](std::exception_ptr) {});
  Impl* raw = impl.get();
  impl->ioThread = std::thread([raw] {
    for (;;) {
      try {
        // run returns normally only after ioc.stop. An exception thrown out of a handler lands in
        // the catch and run is entered again, so the other connections keep being served.
        raw->ioc.run();
        return;
      } catch (...) {
        // A handler that throws loses its own connection only.
      }
    }
  });
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

Bridge::~Bridge() {
  Stop();
  // Stop has already joined the io thread; joining the pools then waits for binding calls still
  // running, whose results are discarded.
  impl_->workers.join();
  impl_->controlWorkers.join();
  impl_->historyWorkers.join();
}

void Bridge::Stop() {
  std::call_once(impl_->stopOnce, [this] {
    // Closing the hub first ends the event streams before their sockets are closed.
    impl_->options.events->Close();
    // Close the listener and every connection, so that pages see the end at
    // once; then stop without waiting for calls still inside the facade.
    asio::post(impl_->ioc, [impl = impl_.get()] {
      boost::system::error_code ignored;
      impl->acceptor.close(ignored);
      // Iterates a copy, since closing a connection can change the map during the loop.
      auto closers = impl->connections;
      for (auto& [id, close] : closers) close();
      impl->ioc.stop();
    });
    // Waits for the posted work and the io thread to finish; call_once makes later calls,
    // including the destructor's, return without repeating this.
    if (impl_->ioThread.joinable()) impl_->ioThread.join();
  });
}

std::uint16_t Bridge::Port() const {
  return impl_->port;
}
const std::string& Bridge::Token() const {
  return impl_->token;
}
const std::shared_ptr<EventHub>& Bridge::Events() const {
  return impl_->options.events;
}
std::size_t Bridge::PendingCalls() const {
  // History reads are not counted here.
  return impl_->pendingCalls.load() + impl_->pendingControl.load();
}

std::string Bridge::PageUrl() const {
  // The token travels in the URL fragment, which browsers do not send to the server in requests.
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

asio::awaitable<void> Bridge::Impl::acceptLoop() {
  asio::steady_timer backoff(ioc);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUse);
    if (ec) {
      // A cancelled accept or a closed listener means Stop ran, so the loop ends; other errors
      // retry after a pause.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors or similar: pause instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(kUse);
      continue;
    }
    // Each connection runs as its own coroutine on the same io thread, and its exceptions are
    // dropped.
    asio::co_spawn(ioc, serveConnection(std::move(socket)), [](std::exception_ptr) {});
  }
}

asio::awaitable<void> Bridge::Impl::serveConnection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // The closer captures stream by reference; this holds because tracked is declared after stream
  // and so is destroyed first when the frame ends.
  auto tracked = track([&stream] {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  });
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser for each request, since a parser holds the state of one message; buffer
    // carries any bytes already read past the previous request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.maxBodyBytes);
    parser.header_limit(16 * 1024);
    stream.expires_after(kRequestTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUse);
    // Only parse errors get a reply; timeouts, end of stream and socket errors close the
    // connection without one.
    if (ec) {
      std::optional<http::message_generator> refusal;
      if (ec == http::error::body_limit) {
        refusal.emplace(
            JsonError(http::status::payload_too_large, "请求过大", kHTTP11, kNoKeepAlive));
      } else if (ec == http::error::header_limit) {
        refusal.emplace(Reply(http::status::request_header_fields_too_large, "text/plain",
                              "request headers too large", kHTTP11, kNoKeepAlive));
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        refusal.emplace(Reply(http::status::bad_request, "text/plain", "malformed request", kHTTP11,
                              kNoKeepAlive));
      }
      if (refusal) {
        http::message_generator message = std::move(*refusal);
        // The result of sending the refusal is ignored; the connection closes either way.
        co_await beast::async_write(stream, std::move(message), kUse);
      }
      break;
    }

    auto req = parser.release();
    const bool keepAlive = req.keep_alive();
    if (websocket::is_upgrade(req) && PathOf(req.target()) == kEventsPath) {
      std::optional<http::message_generator> refusal;
      // Upgrades never reach handle, so the Host check is repeated here before the origin and
      // token checks.
      if (!HostAllowed(Header(req, http::field::host).value_or(""), port)) {
        refusal.emplace(
            JsonError(http::status::forbidden, "unknown host", req.version(), kNoKeepAlive));
      } else {
        refusal = refuseApi(req, kNoKeepAlive, TokenPlace::kHeaderOrQuery);
      }
      if (refusal) {
        http::message_generator message = std::move(*refusal);
        co_await beast::async_write(stream, std::move(message), kUse);
        break;
      }
      // The event stream is long-lived, so the 60 s timeout is lifted before handing the stream
      // over.
      stream.expires_never();
      co_await ServeEvents(std::move(stream), std::move(req), options.events,
                           [this, id = tracked.id](std::function<void()> closer) {
                             connections[id] = std::move(closer);
                           });
      // The stream was moved away, so the send-side shutdown below must not run.
      co_return;
    }

    http::message_generator response = co_await handle(req, keepAlive);
    // Re-armed so the write gets a full 60 s, however long the handler took.
    stream.expires_after(kRequestTimeout);
    auto [wec, written] = co_await beast::async_write(stream, std::move(response), kUse);
    // A write error or a request without keep-alive ends the connection.
    if (wec || !keepAlive) break;
  }
  boost::system::error_code ignored;
  // Half-closes the sending side so the client sees the end of the last response.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

std::optional<http::message_generator> Bridge::Impl::refuseApi(
    const http::request<http::string_body>& req, bool keepAlive, TokenPlace tokenPlace) {
  const unsigned version = req.version();
  // The origin check comes first, so a foreign page gets 403 whatever token it sent.
  if (!OriginAllowed(Header(req, http::field::origin), port)) {
    return JsonError(http::status::forbidden, "foreign origin", version, keepAlive);
  }
  std::optional<std::string> given;
  if (auto auth = Header(req, http::field::authorization)) {
    if (auto bearer = BearerToken(*auth)) given = std::string(*bearer);
  }
  // A bearer token in the Authorization header takes precedence; the query is read only for the
  // event stream and only when the header gave no bearer token.
  if (!given && tokenPlace == TokenPlace::kHeaderOrQuery) given = QueryParam(req.target(), "token");
  if (!given || !TokenEquals(*given, token)) {
    return JsonError(http::status::unauthorized, "访问令牌缺失或错误", version, keepAlive);
  }
  return std::nullopt;
}

asio::awaitable<http::message_generator> Bridge::Impl::handle(http::request<http::string_body>& req,
                                                              bool keepAlive) {
  const unsigned version = req.version();
  // Every request, static files included, must name this server's host and port.
  if (!HostAllowed(Header(req, http::field::host).value_or(""), port)) {
    co_return Reply(http::status::forbidden, "text/plain", "unknown host", version, keepAlive);
  }
  const std::string_view path = PathOf(req.target());
  // Every path under /api/ goes through the origin and token checks, so an unknown API path
  // answers a caller without the token with 401 rather than 404.
  if (path == kEventsPath || path.starts_with(kCallPrefix) || path.starts_with("/api/")) {
    if (auto refusal = refuseApi(
            req, keepAlive, path == kEventsPath ? TokenPlace::kHeaderOrQuery : TokenPlace::kHeader))
      co_return std::move(*refusal);
    if (path.starts_with(kCallPrefix)) {
      co_return co_await handleCall(req, path.substr(kCallPrefix.size()), keepAlive);
    }
    if (path == kEventsPath) {
      // Reached only without an upgrade, since serveConnection takes upgrade requests on this path
      // before they reach handle.
      co_return JsonError(http::status::bad_request, "expected a WebSocket upgrade", version,
                          keepAlive);
    }
    co_return JsonError(http::status::not_found, "not found", version, keepAlive);
  }
  co_return ServeStatic(*options.assets, req, keepAlive);
}

asio::awaitable<http::message_generator> Bridge::Impl::handleCall(
    http::request<http::string_body>& req, std::string_view op, bool keepAlive) {
  const unsigned version = req.version();
  if (req.method() != http::verb::post) {
    auto res = JsonError(http::status::method_not_allowed, "use POST", version, keepAlive);
    co_return res;
  }
  auto it = operations.find(std::string(op));
  if (it == operations.end()) {
    co_return JsonError(http::status::not_found, "unknown operation: " + std::string(op), version,
                        keepAlive);
  }
  const app::Binding& binding = *it->second;

  nlohmann::json args = nlohmann::json::parse(req.body(), nullptr, false);
  if (args.is_discarded()) {
    co_return JsonError(http::status::bad_request, "request body is not valid JSON", version,
                        keepAlive);
  }
  if (!args.is_array()) {
    co_return JsonError(http::status::bad_request,
                        "request body must be a JSON array of the operation's arguments", version,
                        keepAlive);
  }
  // Accepts from arity - optional up to arity arguments: with arity 3 and optional 1, sizes 2 and
  // 3 pass, and the message reads "takes 2 to 3 argument(s)".
  if (args.size() > binding.arity || args.size() + binding.optional < binding.arity) {
    // min keeps the subtraction from wrapping when optional exceeds arity.
    const std::size_t least = binding.arity - std::min(binding.optional, binding.arity);
    co_return JsonError(
        http::status::bad_request,
        binding.name + " takes " + (least == binding.arity ? "" : std::to_string(least) + " to ") +
            std::to_string(binding.arity) + " argument(s), got " + std::to_string(args.size()),
        version, keepAlive);
  }

  const bool control = binding.kind == app::CallKind::Control;
  const bool history = binding.kind == app::CallKind::History;
  std::atomic<std::size_t>& lane =
      control ? pendingControl : (history ? pendingHistory : pendingCalls);
  // fetch_add returns the count from before this call: with maxPendingCalls 4 and four calls
  // running it sees 4, undoes its increment and refuses with 503.
  if (lane.fetch_add(1) >= options.maxPendingCalls) {
    lane.fetch_sub(1);
    co_return JsonError(http::status::service_unavailable, "调用过多，请稍后", version, keepAlive);
  }
  // Decrements the lane when the coroutine finishes or its frame is destroyed, for example by
  // Stop, so the count drops on every exit path.
  struct Pending {
    std::atomic<std::size_t>& n;
    ~Pending() { n.fetch_sub(1); }
  } pending{lane};

  // Operations block; run them on the worker pool and come back here after.
  // (The task is a named local: g++ 12 mishandles temporaries with owned
  // state inside a co_await expression.)
  asio::awaitable<std::string> task = CallBinding(&binding, std::move(args));
  asio::thread_pool& pool = control ? controlWorkers : (history ? historyWorkers : workers);
  // The binding runs on its lane's pool; the awaiting coroutine then continues on the io thread,
  // where the reply is built.
  std::string body = co_await asio::co_spawn(pool, std::move(task), asio::use_awaitable);
  // A facade error still goes out as 200, carried under error in the JSON body.
  co_return Reply(http::status::ok, "application/json", std::move(body), version, keepAlive);
}

}  // namespace quillot::shell
