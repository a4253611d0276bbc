// The control API: plain HTTP/1.1 with JSON bodies, loopback only.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "accept_loop.hpp"
#include "rpc.hpp"
#include "simulator.hpp"

namespace quillot::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::json;
// Awaited operations yield their error code as the first tuple element instead of throwing, so
// each failure is checked where it happens.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// An HTTP status and an already serialized JSON body; route builds one and session turns it into
// the response.
struct Reply {
  unsigned status = 200;
  std::string body;
};

// Logged texts are whatever the client sent, not necessarily UTF-8: such
// bytes are shown as U+FFFD rather than failing the whole answer.
template <class J>
std::string dumpText(const J& j) {
  // Compact output (indent -1), with non-ASCII kept as UTF-8 and invalid sequences replaced.
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

Reply ok(const nlohmann::ordered_json& j) {
  return {200, dumpText(j)};
}
Reply ok() {
  return {200, R"({"ok":true})"};
}
Reply error(unsigned status, const std::string& why) {
  return {status, dumpText(json{{"error", why}})};
}

Result<json> parseBody(const Request& req) {
  // With exceptions off, a parse error returns a discarded value instead of throwing, and that is
  // checked next.
  json j = json::parse(req.body(), nullptr, false);
  if (j.is_discarded()) return Fail(ErrorCode::kInvalidInput, "body is not valid JSON");
  return j;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects empty input, trailing characters and values that overflow int64: "12" gives 12, while
  // "12a" and "" give nothing. from_chars also refuses a leading plus sign or space.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Constant time: the answer's timing tells nothing about how much matched.
bool authorized(const Simulator& sim, const Request& req) {
  // When no token is configured, every request is allowed.
  if (sim.controlToken.empty()) return true;
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return false;
  const std::string expected = "Bearer " + sim.controlToken;
  const std::string_view got = it->value();
  // Only the length check short-circuits; the contents are compared through CRYPTO_memcmp.
  return got.size() == expected.size() &&
         CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

Reply route(Simulator& sim, const Request& req) {
  // Checked before routing, so every path, /health included, needs the token when one is set.
  if (!authorized(sim, req)) return error(401, "missing or wrong control token");
  const std::string_view path = TargetPath(req.target());
  const http::verb m = req.method();
  if (path == "/health" && m == http::verb::get) return ok();
  if (path == "/state") {
    if (m == http::verb::get) return ok(StateToJSON(sim.service.Snapshot()));
    if (m == http::verb::put) {
      auto body = parseBody(req);
      if (!body) return error(400, body.error().what());
      auto state = StateFromJSON(*body);
      if (!state) return error(400, state.error().what());
      // Reached only after both the JSON and the state parse succeed, so a bad body leaves the
      // current state untouched.
      sim.service.Replace(std::move(*state));
      return ok();
    }
  }
  if (path == "/log") {
    if (m == http::verb::get) {
      std::int64_t since = 0;
      // A missing since is passed on as 0.
      if (auto s = QueryParam(req.target(), "since")) {
        auto v = parseInt(*s);
        if (!v || *v < 0) return error(400, "\"since\" must be a non-negative integer");
        since = *v;
      }
      return ok(nlohmann::ordered_json{{"requests", sim.log.Since(since)}});
    }
    if (m == http::verb::delete_) {
      sim.log.Clear();
      return ok();
    }
  }
  if (path == "/stats" && m == http::verb::get) return ok(sim.stats.ToJSON());
  if (path == "/faults") {
    if (m == http::verb::get) return ok(json{{"faults", sim.faults.List()}});
    if (m == http::verb::post) {
      auto body = parseBody(req);
      if (!body) return error(400, body.error().what());
      auto id = sim.faults.Add(*body);
      if (!id) return error(400, id.error().what());
      return ok(json{{"id", *id}});
    }
    if (m == http::verb::delete_) {
      sim.faults.Clear();
      return ok();
    }
  }
  // The id is everything after the 8-character prefix "/faults/": "/faults/3" gives 3, while a
  // bare "/faults/" leaves an empty string and fails with 400.
  if (path.starts_with("/faults/") && m == http::verb::delete_) {
    auto id = parseInt(path.substr(8));
    if (!id) return error(400, "fault id must be an integer");
    if (!sim.faults.Remove(*id)) return error(404, "no fault " + std::to_string(*id));
    return ok();
  }
  if (path == "/clock") {
    if (m == http::verb::get) return ok(json{{"offset_ms", sim.clock.OffsetMs()}});
    if (m == http::verb::put) {
      auto body = parseBody(req);
      if (!body) return error(400, body.error().what());
      // A body that is not an object, or lacks offset_ms, leaves it at end() and so fails the
      // range check.
      const auto it = body->is_object() ? body->find("offset_ms") : body->end();
      // A day either way is far beyond any real disagreement and keeps the
      // shifted times well inside every range they are used in.
      constexpr std::int64_t kMaxOffset = 86'400'000;
      // nlohmann keeps non-negative integers as unsigned, so those are compared as uint64 and
      // never converted past INT64_MAX; negatives are checked by magnitude. For example, 90000000
      // fails and -5000 passes.
      const bool inRange =
          it != body->end() && it->is_number_integer() &&
          (it->is_number_unsigned() ? it->get<std::uint64_t>() <= std::uint64_t(kMaxOffset)
                                    : std::abs(it->get<std::int64_t>()) <= kMaxOffset);
      if (!inRange)
        return error(400, "\"offset_ms\" must be an integer of at most a day either way");
      sim.clock.SetOffsetMs(it->get<std::int64_t>());
      return ok();
    }
  }
  if (path == "/path") {
    if (m == http::verb::get) return ok(sim.path.Get().ToJSON());
    if (m == http::verb::put) {
      auto body = parseBody(req);
      if (!body) return error(400, body.error().what());
      auto settings = PathSettings::FromJSON(*body);
      if (!settings) return error(400, settings.error().what());
      sim.path.Set(*settings);
      return ok();
    }
  }
  if (path == "/reset" && m == http::verb::post) {
    // Clears each part of the simulator: the clock offset goes back to 0, then path settings,
    // faults, service state, log and counters are reset.
    sim.clock.SetOffsetMs(0);
    sim.path.Clear();
    sim.faults.Clear();
    sim.service.Reset();
    sim.log.Clear();
    sim.stats.Reset();
    return ok();
  }
  // Reached for unknown paths and for known paths with an unsupported method alike.
  return error(
      404, "no such control call: " + std::string(req.method_string()) + " " + std::string(path));
}

// Lets handshakes whose client side is already done finish on our side, so
// that counts read right after a client connected include it. Bounded: a
// client stalled mid-handshake only delays the answer a little.
asio::awaitable<void> settleHandshakes(Simulator& sim) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // At most 100 waits of 2 ms, so about 200 ms in all, and no wait at all when no handshake is in
  // progress.
  for (int i = 0; i < 100 && sim.stats.handshaking.load() > 0; ++i) {
    timer.expires_after(2ms);
    co_await timer.async_wait(use_nothrow);
  }
}

asio::awaitable<void> session(Simulator& sim, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    // A beast parser handles a single message, so each request gets a fresh one. The buffer
    // outlives it and keeps any bytes already read of the next request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // The 60-second limit covers one whole read. A timeout or a closed connection ends the session
    // through the error check below.
    stream.expires_after(60s);
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    if (rec) break;
    Request req = parser.release();
    // Only a /stats request waits for in-flight handshakes, so its counts include clients that
    // just connected.
    if (TargetPath(req.target()) == "/stats") co_await settleHandshakes(sim);
    Reply reply;
    try {
      reply = route(sim, req);
    } catch (const std::exception& e) {
      // A JSON library error must not end the control session without an answer.
      reply = error(500, std::string("internal error: ") + e.what());
    }
    // Uses the same HTTP version as the request. Keep-alive follows the request's wish, and
    // prepare_payload sets Content-Length.
    Response res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::server, "activity-sim");
    res.set(http::field::content_type, "application/json");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    stream.expires_after(60s);
    auto [wec, m] = co_await http::async_write(stream, res, use_nothrow);
    // Leaves the loop on a write error or when the request did not ask for keep-alive.
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  // Half-closes the send side; failures are ignored because the session is ending anyway.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// The acceptor lives in this coroutine's frame, which keeps it alive while AcceptLoop uses it by
// reference.
asio::awaitable<void> ServeControl(Simulator& sim, tcp::acceptor acceptor) {
  co_await AcceptLoop(sim, acceptor, &session);
}

}  // namespace quillot::sim
