// The HTTPS endpoint: one packet per POST, keep-alive, faults applied to the
// answer.
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "accept_loop.hpp"
#include "login_page.hpp"
#include "redact.hpp"
#include "rpc.hpp"
#include "simulator.hpp"

namespace quillot::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using nlohmann::ordered_json;
// Awaited operations return their error code in a tuple instead of throwing.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::string gzipBytes(std::string_view in) {
  z_stream zs{};
  // windowBits 16 + MAX_WBITS asks zlib for a gzip header and trailer instead of a plain zlib
  // stream.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case output size, so one deflate call with Z_FINISH fits
  // everything. The string is then cut to total_out.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Response textResponse(const Request& req, unsigned status, std::string body,
                      std::string_view type = "text/plain; charset=utf-8") {
  Response res{static_cast<http::status>(status), req.version()};
  res.set(http::field::server, "activity-sim");
  res.set(http::field::content_type, type);
  // Keep-alive follows the request and prepare_payload sets Content-Length, so callers that
  // replace the body must call prepare_payload again.
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// What to do with one request: answer it, or drop the connection.
struct Outcome {
  // Left empty to drop the connection without any answer.
  std::optional<Response> response{};
  std::vector<int> interim{};        // 1xx answers sent before the response
  bool trailing = false;             // the response goes out twice
  std::chrono::milliseconds gap{0};  // before the response (interim) or its copy (trailing)
};

template <class Rep, class Period>
asio::awaitable<void> pause(std::chrono::duration<Rep, Period> d) {
  // Zero or negative durations return at once without a timer.
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(use_nothrow);
}

asio::awaitable<Outcome> handle(Simulator& sim, std::int64_t conn, const Request& req) {
  // Taken once at entry, so the logged times and service clock reflect arrival, before any delay
  // fault.
  const std::int64_t mono = MonoNs(), wall = WallNs();
  ordered_json entry = {{"transport", "https"}, {"conn", conn}};
  // Fills the fields common to every log entry, whether the request was rejected or decoded.
  auto finish = [&](ordered_json& e) {
    e["mono_ns"] = mono;
    e["wall_ns"] = wall;
    e["service_ns"] = sim.clock.ServiceNs(wall);
    e["method"] = std::string(req.method_string());
    e["target"] = LoggedTarget(req.target());
    e["headers"] = LoggedHeaders(req);
    e["body_bytes"] = req.body().size();
  };
  // Logs the request with an empty function and the reason, then answers with the reason as plain
  // text.
  auto reject = [&](unsigned status, std::string why) -> Outcome {
    entry["function"] = "";
    entry["error"] = why;
    finish(entry);
    sim.log.Add(std::move(entry));
    return {textResponse(req, status, why + "\n")};
  };

  // The login page is answered without a log entry or fault lookup.
  if (req.method() == http::verb::get && TargetPath(req.target()) == "/login")
    co_return Outcome{LoginPage(req)};
  if (req.method() != http::verb::post || TargetPath(req.target()) != "/")
    co_return reject(400, "expected POST /");
  auto base = QueryParam(req.target(), "baseinfo");
  if (!base) co_return reject(400, "missing baseinfo");
  // A base-info decode failure does not reject the call; it is logged under baseinfo_error below.
  auto info = DecodeBaseinfo(*base);
  auto call = DecodeCall(
      taf::ByteView(reinterpret_cast<const std::uint8_t*>(req.body().data()), req.body().size()));
  if (!call) co_return reject(400, "bad packet: " + call.error().what());

  entry["servant"] = call->servant;
  entry["function"] = call->function;
  entry["request_id"] = call->requestID;
  entry["packet_timeout"] = call->packetTimeout;
  if (call->uid) entry["uid"] = *call->uid;
  entry["sid"] = call->sid;
  if (call->function == "scoreExchangePrize") entry["pid"] = call->pid;
  finish(entry);
  // update replaces existing keys, so call details can overwrite fields set above.
  entry.update(call->details);
  if (info) {
    entry["baseinfo"] = *info;
  } else {
    entry["baseinfo"] = nullptr;
    entry["baseinfo_error"] = info.error().what();
  }
  // Unknown functions get 404 before any fault lookup, so they never use up a fault's times.
  if (!IsActivityCall(*call)) {
    entry["error"] = "unknown function";
    sim.log.Add(std::move(entry));
    co_return Outcome{textResponse(req, 404, "unknown function\n")};
  }

  // Matched before logging, so the entry records which fault fired.
  auto fault = sim.faults.Match(Transport::Https, call->function, call->uid);
  if (fault) entry["fault"] = fault->kind;
  sim.log.Add(std::move(entry));

  AnswerKey key = AnswerKey::Rsp;
  if (fault) {
    const auto& k = fault->kind;
    // drop, http_status and garbage return before the answer is encoded, so the service is not
    // consulted for them.
    if (k == "drop") co_return Outcome{};
    if (k == "http_status") co_return Outcome{textResponse(req, fault->status, fault->body)};
    if (k == "garbage")
      co_return Outcome{textResponse(req, 200, fault->garbage, "application/octet-stream")};
    if (k == "delay") {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(fault->delay_ms));
      co_await timer.async_wait(use_nothrow);
    }
    // no_rsp and tresp still encode an answer, only under another key.
    if (k == "no_rsp") key = AnswerKey::None;
    if (k == "tresp") key = AnswerKey::Resp;
  }
  // The service time is passed in milliseconds: ServiceNs divided by 1000000.
  auto packet = Answer(sim.service, *call, key, call->requestID,
                       sim.clock.ServiceNs(wall) / 1000000, /*launch=*/nullptr);
  if (!packet) co_return Outcome{textResponse(req, 500, "encode: " + packet.error().what())};
  std::string body(packet->begin(), packet->end());
  Response res = textResponse(req, 200, std::string(), "application/octet-stream");
  if (fault && fault->kind == "gzip") {
    body = gzipBytes(body);
    // With content_encoding false, the body is still gzipped but sent without the header, so the
    // client gets compressed bytes labelled as plain.
    if (fault->content_encoding) res.set(http::field::content_encoding, "gzip");
  }
  res.body() = std::move(body);
  // Called again because the body changed after textResponse set the length.
  res.prepare_payload();
  Outcome out{std::move(res)};
  if (fault && fault->kind == "interim") out.interim = fault->statuses;
  if (fault && fault->kind == "trailing") out.trailing = true;
  // delay_ms becomes the gap for every fault, but session only waits on it for interim and
  // trailing.
  if (fault) out.gap = std::chrono::milliseconds(fault->delay_ms);
  co_return out;
}

asio::awaitable<void> session(Simulator& sim, tcp::socket socket) {
  // Per-connection number for log entries, taken before the handshake so failed handshakes also
  // use one.
  const std::int64_t conn = sim.nextConn++;
  ++sim.stats.httpsConnections;
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), sim.tls);
  auto& tcpStream = beast::get_lowest_layer(stream);
  tcpStream.expires_after(10s);
  // The handshaking counter spans the handshake so the control server's /stats can wait for it to
  // settle. It is decremented on success and failure alike before returning.
  ++sim.stats.handshaking;
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_nothrow);
  if (!hec) ++sim.stats.httpsHandshakes;
  --sim.stats.handshaking;
  if (hec) co_return;

  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    // The base info in the URL carries the whole cookie; real ones run to a few KiB.
    parser.header_limit(256 * 1024);
    tcpStream.expires_after(300s);  // idle keep-alive connections end eventually
    auto [rec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    if (rec) break;
    ++sim.stats.httpsRequests;
    Request req = parser.release();
    // No timeout while path pauses and faults run, since they can exceed any fixed limit; a new
    // limit is set before writing.
    tcpStream.expires_never();
    // The request reaches the service only after the path's way up; the
    // answer below goes back the way down. One request at a time per
    // connection, so their order holds.
    co_await pause(sim.path.Up());
    Outcome out = co_await handle(sim, conn, req);
    if (!out.response) {
      co_await pause(sim.path.Down());
      // A dropped connection: no answer, no TLS close_notify.
      beast::error_code ignored;
      // Both directions are shut and the socket closed at once, skipping the TLS shutdown at the
      // end.
      tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      tcpStream.socket().close(ignored);
      co_return;
    }
    // Every answer, refusals included, carries the service's clock.
    out.response->set(http::field::date, HTTPDate(sim.clock.ServiceNs(WallNs())));
    co_await pause(sim.path.Down());
    // A single 30-second deadline covers all interim writes, the gap, the response and any copy
    // together.
    tcpStream.expires_after(30s);
    bool failed = false;
    for (int code : out.interim) {
      // Interim answers always go out as HTTP/1.1 (version 11), with no body.
      http::response<http::empty_body> interim{static_cast<http::status>(code), 11};
      if (code == 103) interim.set(http::field::link, "</app.css>; rel=preload; as=style");
      auto [iec, k] = co_await http::async_write(stream, interim, use_nothrow);
      // A failed interim write is remembered, but the remaining writes still go ahead; the
      // connection ends after this request.
      failed = failed || iec;
    }
    if (!out.interim.empty()) co_await pause(out.gap);
    auto [wec, m] = co_await http::async_write(stream, *out.response, use_nothrow);
    // The duplicate is sent only if the first copy went out.
    if (out.trailing && !wec) {
      co_await pause(out.gap);
      auto [tec, t] = co_await http::async_write(stream, *out.response, use_nothrow);
      if (!tec) ++sim.stats.httpsTrailingCopies;
      failed = failed || tec;
    }
    if (failed || wec || !out.response->keep_alive()) break;
  }
  // Allows at most 2 seconds for the TLS close_notify exchange; its result is ignored.
  tcpStream.expires_after(2s);
  co_await stream.async_shutdown(use_nothrow);
}

}  // namespace

asio::awaitable<void> ServeHttps(Simulator& sim, tcp::acceptor acceptor) {
  co_await AcceptLoop(sim, acceptor, &session);
}

}  // namespace quillot::sim
