// The WSS endpoint: the server side of the opening sequence, control commands
// acknowledged, activity calls as command 3 answered by command 4. Answers go
// through a per-connection write queue, so a delayed or held answer never
// blocks the others.
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "accept_loop.hpp"
#include "huya/wss_command.hpp"
#include "huya/wss_records.hpp"
#include "redact.hpp"
#include "rpc.hpp"
#include "simulator.hpp"

namespace quillot::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::ordered_json;
// Awaited operations complete with a tuple whose first element is the error code, instead of
// throwing, so each failure is handled where it occurs.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
using namespace std::chrono_literals;

// One queued action on the connection, done in order by the writer.
struct Outgoing {
  // Message writes bytes; Close sends a normal WebSocket close; Drop shuts down and closes the TCP
  // socket without a close frame.
  enum Kind { Message, Close, Drop } kind = Message;
  std::string bytes;
};

struct Connection : std::enable_shared_from_this<Connection> {
  // Both delay lines run on the stream's executor, the connection's strand, so their callbacks
  // never race with the read loop or the writer.
  Connection(tcp::socket socket, asio::ssl::context& tls, NetPath& netPath)
      : ws(std::move(socket), tls), path(netPath), up(ws.get_executor()), down(ws.get_executor()) {}

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  NetPath& path;
  DelayLine up;    // client messages on their way to the service
  DelayLine down;  // everything sent, closes and drops included
  std::int64_t id = 0;
  std::string peerIP;
  std::deque<Outgoing> queue;
  bool writing = false;
  // Set by the writer on a failed write, Close or Drop, by a silence fault, and by session when
  // reading ends; Send and write both test it.
  bool done = false;    // closed or dropped: later answers are discarded
  bool silent = false;  // a "silence" fault: nothing more is sent, not even a pong
  // Answers held by a "reverse" fault, by fault id.
  std::map<std::int64_t, std::vector<std::string>> held;

  // Only ever called on the connection's strand. The item leaves once it has
  // crossed the path's way down.
  void Send(Outgoing out) {
    if (done) return;
    // The lambda holds a shared pointer, so the connection outlives a delayed item; done is tested
    // again in write because it may have been set while the item was on the path.
    down.Push(path.Down(), [self = shared_from_this(), out = std::move(out)]() mutable {
      self->write(std::move(out));
    });
  }

  void write(Outgoing out) {
    if (done) return;
    queue.push_back(std::move(out));
    // Only one writer coroutine runs per connection; items pushed while it is running are picked
    // up by its loop.
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), writer(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> writer(std::shared_ptr<Connection> self) {
    // The writer stops at the first item that sets done; what is left queued is thrown away below.
    while (!self->queue.empty() && !self->done) {
      Outgoing out = std::move(self->queue.front());
      self->queue.pop_front();
      if (out.kind == Outgoing::Message) {
        // A failed write marks the connection done, so later answers are discarded instead of
        // written to a broken stream.
        auto [ec, n] = co_await self->ws.async_write(asio::buffer(out.bytes), use_nothrow);
        if (ec) self->done = true;
      } else if (out.kind == Outgoing::Close) {
        self->done = true;
        co_await self->ws.async_close(websocket::close_code::normal, use_nothrow);
      } else {
        self->done = true;
        beast::error_code ignored;
        // Closing the socket under the stream also ends the read loop in session, whose next read
        // fails.
        beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(self->ws).socket().close(ignored);
      }
    }
    self->queue.clear();
    // Cleared after the queue is emptied, so a later write starts a fresh writer; once done is
    // set, write returns before reaching it.
    self->writing = false;
  }
};

std::string command(huya::WSSCmdType type, taf::ByteView data) {
  auto bytes = huya::EncodeWSSCommand(type, data, "");
  // If encoding fails the result is an empty string, and callers send that as a message.
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

const char* controlName(huya::WSSCmdType cmd) {
  switch (cmd) {
    case huya::WSSCmdRegisterGroupReq:
      return "registerGroup";
    case huya::WSSCmdVerifyCookieReq:
      return "verifyCookie";
    case huya::WSSCmdUpdateUserExpsReq:
      return "updateUserExps";
    case huya::WSSCmdHeartBeatReq:
      return "heartbeat";
    default:
      // Unknown command types give null; handleMessage then logs them as "cmd" followed by the
      // number.
      return nullptr;
  }
}

// A control command's payload is a bare run of fields.
template <class R>
Result<R> readPayload(const taf::ByteBuffer& data) {
  R rec;
  // The reader starts at the first byte of the payload, with nothing around the fields.
  taf::Reader r{taf::ByteView(data)};
  if (auto s = rec.ReadFrom(r); !s) return std::unexpected(s.error());
  return rec;
}

// Serves one activity call (after any delay) and queues or holds its answer.
void answerCall(Simulator& sim, const std::shared_ptr<Connection>& c, const Call& call,
                const std::optional<Fault>& fault, std::int64_t nowMs) {
  AnswerKey key = AnswerKey::Rsp;
  std::int32_t requestID = call.requestID;
  if (fault) {
    // no_rsp leaves the answer without data and tresp puts it under the other key; neither changes
    // the request id.
    if (fault->kind == "no_rsp") key = AnswerKey::None;
    if (fault->kind == "tresp") key = AnswerKey::Resp;
    if (fault->kind == "unmatched_id")
      requestID = static_cast<std::int32_t>(fault->request_id.value_or(call.requestID + 1000LL));
  }
  // Each connection gets its own guid from its number (connection 3 gives "sim-guid-3") and
  // reports the peer address it was accepted from.
  LaunchInfo launch{"sim-guid-" + std::to_string(c->id), c->peerIP};
  auto packet = Answer(sim.service, call, key, requestID, nowMs, &launch);
  // If the answer cannot be built, nothing is sent and the call goes unanswered.
  if (!packet) return;
  std::string msg = command(huya::WSSCmdWupRsp, *packet);
  if (fault && fault->kind == "reverse") {
    auto& held = c->held[fault->id];
    held.push_back(std::move(msg));
    // Answers matched by one reverse fault are held until there are hold of them, then sent newest
    // first: A, B, C with hold 3 go out as C, B, A. Fewer than hold stay held.
    if (static_cast<std::int64_t>(held.size()) < fault->hold) return;
    for (auto it = held.rbegin(); it != held.rend(); ++it) c->Send({Outgoing::Message, *it});
    c->held.erase(fault->id);
    return;
  }
  c->Send({Outgoing::Message, std::move(msg)});
}

void handleMessage(Simulator& sim, const std::shared_ptr<Connection>& c, std::string_view body) {
  // Both timestamps are taken when the message is handled, which is after the path's upward delay.
  const std::int64_t mono = MonoNs(), wall = WallNs();
  ordered_json entry = {{"transport", "wss"}, {"conn", c->id}};
  auto cmd = huya::DecodeWSSCommand(body);
  // A message that is not a command is logged with an empty function and the decode error, and
  // gets no reply.
  if (!cmd) {
    entry["function"] = "";
    entry["error"] = cmd.error().what();
    entry["mono_ns"] = mono;
    entry["wall_ns"] = wall;
    entry["service_ns"] = sim.clock.ServiceNs(wall);
    sim.log.Add(std::move(entry));
    return;
  }
  entry["cmd"] = std::to_underlying(cmd->CmdType);
  entry["trace_id"] = cmd->TraceID;
  entry["body_bytes"] = body.size();

  // Commands other than activity calls are logged with their decoded payload where one decodes,
  // and the four known requests are answered by their matching response with an empty payload.
  if (cmd->CmdType != huya::WSSCmdWupReq) {
    const char* name = controlName(cmd->CmdType);
    entry["function"] =
        name ? std::string(name) : "cmd" + std::to_string(std::to_underlying(cmd->CmdType));
    entry["mono_ns"] = mono;
    entry["wall_ns"] = wall;
    entry["service_ns"] = sim.clock.ServiceNs(wall);
    std::optional<huya::WSSCmdType> reply;
    switch (cmd->CmdType) {
      case huya::WSSCmdRegisterGroupReq: {
        reply = huya::WSSCmdRegisterGroupRsp;
        if (auto g = readPayload<huya::wsRegisterGroupReq>(cmd->Data))
          entry["register"] = {{"group_ids", g->GroupIDs}, {"token", g->Token}};
        break;
      }
      case huya::WSSCmdVerifyCookieReq: {
        reply = huya::WSSCmdVerifyCookieRsp;
        if (auto v = readPayload<huya::wsVerifyCookieReq>(cmd->Data)) {
          entry["uid"] = v->UID;
          entry["verify"] = {{"uid", v->UID},
                             {"ua", v->UA},
                             {"cookie", SecretDigest(v->Cookie)},
                             {"guid", v->GUID},
                             {"auto_register_uid", v->AutoRegisterUID},
                             {"app_src", v->AppSrc}};
        } else {
          // A verify payload that does not decode is logged with its error but is still
          // acknowledged.
          entry["error"] = v.error().what();
        }
        break;
      }
      case huya::WSSCmdUpdateUserExpsReq:
        reply = huya::WSSCmdUpdateUserExpsRsp;
        break;
      case huya::WSSCmdHeartBeatReq:
        reply = huya::WSSCmdHeartBeatRsp;
        break;
      default:
        break;
    }
    sim.log.Add(std::move(entry));
    // Unknown command types are logged but get no reply.
    if (reply) c->Send({Outgoing::Message, command(*reply, taf::ByteView())});
    return;
  }

  auto call = DecodeCall(cmd->Data);
  // An activity command whose packet does not decode is logged and left unanswered.
  if (!call) {
    entry["function"] = "";
    entry["error"] = "bad packet: " + call.error().what();
    entry["mono_ns"] = mono;
    entry["wall_ns"] = wall;
    entry["service_ns"] = sim.clock.ServiceNs(wall);
    sim.log.Add(std::move(entry));
    return;
  }
  entry["servant"] = call->servant;
  entry["function"] = call->function;
  entry["request_id"] = call->requestID;
  entry["packet_timeout"] = call->packetTimeout;
  if (call->uid) entry["uid"] = *call->uid;
  if (IsActivityCall(*call)) entry["sid"] = call->sid;
  if (call->function == "scoreExchangePrize") entry["pid"] = call->pid;
  entry["mono_ns"] = mono;
  entry["wall_ns"] = wall;
  entry["service_ns"] = sim.clock.ServiceNs(wall);
  // The decoded request details are merged last, replacing any keys of the same name already in
  // the entry.
  entry.update(call->details);
  // The fault is matched on the decoded function and uid, and recorded in the log entry before it
  // is acted on.
  auto fault = sim.faults.Match(Transport::Wss, call->function, call->uid);
  if (fault) entry["fault"] = fault->kind;
  sim.log.Add(std::move(entry));

  if (fault) {
    const auto& k = fault->kind;
    if (k == "never_answer") return;
    // Drop and Close are queued behind earlier sends and cross the same downward delay, so answers
    // already on their way go out first.
    if (k == "drop") return c->Send({Outgoing::Drop, {}});
    if (k == "close") return c->Send({Outgoing::Close, {}});
    if (k == "silence") {
      // Setting done right away also discards answers still crossing the path, since write tests
      // done when they arrive; the read loop in session stops after its next read.
      c->done = true;
      c->silent = true;
      return;
    }
    if (k == "huge") {
      // A well-formed command, so that only its size is wrong.
      taf::ByteBuffer pad(static_cast<std::size_t>(fault->bytes), 0);
      return c->Send({Outgoing::Message, command(huya::WSSCmdWupRsp, pad)});
    }
    if (k == "garbage") {
      const auto* g = reinterpret_cast<const std::uint8_t*>(fault->garbage.data());
      taf::ByteView bytes(g, fault->garbage.size());
      // raw sends the fault's bytes as the whole message; otherwise they are wrapped as the
      // payload of an answer command.
      return c->Send(
          {Outgoing::Message, fault->raw ? fault->garbage : command(huya::WSSCmdWupRsp, bytes)});
    }
    if (k == "delay") {
      // Served when the delay is over, like a slow service would.
      asio::co_spawn(
          c->ws.get_executor(),
          [&sim, c, call = std::move(*call), fault]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(fault->delay_ms));
            co_await timer.async_wait(use_nothrow);
            // The service time is read again after the wait, so opening times are judged at answer
            // time rather than at receipt.
            answerCall(sim, c, call, fault, sim.clock.ServiceNs(WallNs()) / 1000000);
          },
          asio::detached);
      return;
    }
  }
  // Faults not handled above (no_rsp, tresp, unmatched_id, reverse) and calls without a fault
  // reach here; nanoseconds become milliseconds by dividing by 1000000.
  answerCall(sim, c, *call, fault, sim.clock.ServiceNs(wall) / 1000000);
}

asio::awaitable<void> session(Simulator& sim, tcp::socket socket) {
  ++sim.stats.wssConnections;
  beast::error_code ec;
  // If the peer address cannot be read, peerIP stays empty rather than ending the session.
  auto peer = socket.remote_endpoint(ec);
  auto c = std::make_shared<Connection>(std::move(socket), sim.tls, sim.path);
  c->id = sim.nextConn++;
  c->peerIP = ec ? std::string() : peer.address().to_string();
  auto& tcpStream = beast::get_lowest_layer(c->ws);
  // One 10-second limit covers the TLS handshake and reading the upgrade request.
  tcpStream.expires_after(10s);
  ++sim.stats.handshaking;
  auto [hec] =
      co_await c->ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_nothrow);
  // The handshaking gauge is decremented on both outcomes, and only a successful handshake is
  // counted.
  if (!hec) ++sim.stats.wssHandshakes;
  --sim.stats.handshaking;
  if (hec) co_return;

  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  // Caps on the upgrade request's body and headers; a request over either fails the read and ends
  // the session without an answer.
  parser.body_limit(64 * 1024);
  parser.header_limit(256 * 1024);
  auto [rec, n] = co_await http::async_read(c->ws.next_layer(), buffer, parser, use_nothrow);
  if (rec) co_return;
  auto req = parser.release();
  // The upgrade crosses the path too: its way up here, the 101's way down
  // before the accept writes it.
  {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The upgrade request crosses the path's upward delay before it is logged and judged.
    timer.expires_after(sim.path.Up());
    co_await timer.async_wait(use_nothrow);
  }
  const std::int64_t mono = MonoNs(), wall = WallNs();
  ordered_json entry = {{"transport", "wss"},
                        {"conn", c->id},
                        {"function", std::string(kUpgradeFunction)},
                        {"mono_ns", mono},
                        {"wall_ns", wall},
                        {"service_ns", sim.clock.ServiceNs(wall)},
                        {"method", std::string(req.method_string())},
                        {"target", LoggedTarget(req.target())},
                        {"headers", LoggedHeaders(req)}};
  // Answers a refused upgrade with a plain-text HTTP response, then shuts down TLS, all within 5
  // seconds.
  auto refuse = [&](unsigned status, std::string body) -> asio::awaitable<void> {
    http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
    res.set(http::field::server, "activity-sim");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    tcpStream.expires_after(5s);
    co_await http::async_write(c->ws.next_layer(), res, use_nothrow);
    co_await c->ws.next_layer().async_shutdown(use_nothrow);
  };

  std::optional<std::int64_t> uid;
  auto base = QueryParam(req.target(), "baseinfo");
  if (base) {
    auto info = DecodeBaseinfo(*base);
    if (info) {
      // The uid decoded from baseinfo is what upgrade faults are matched against.
      uid = (*info)["uid"].get<std::int64_t>();
      entry["uid"] = *uid;
      entry["baseinfo"] = std::move(*info);
    } else {
      entry["baseinfo"] = nullptr;
      entry["baseinfo_error"] = info.error().what();
    }
  } else {
    entry["baseinfo"] = nullptr;
  }
  // Refused with 400 when the request is not an upgrade, its path is not "/", or there is no
  // baseinfo; a baseinfo that fails to decode still passes, and its error is only logged.
  if (!websocket::is_upgrade(req) || TargetPath(req.target()) != "/" || !base) {
    entry["error"] = !websocket::is_upgrade(req) ? "not an upgrade" : "missing baseinfo";
    sim.log.Add(std::move(entry));
    co_await refuse(400, "expected a WebSocket upgrade of / with baseinfo\n");
    co_return;
  }
  // Upgrade faults are matched on the upgrade pseudo-function, so they target the handshake rather
  // than a later call.
  auto fault = sim.faults.Match(Transport::Wss, kUpgradeFunction, uid);
  if (fault) entry["fault"] = fault->kind;
  sim.log.Add(std::move(entry));
  if (fault && fault->kind == "http_status") {
    co_await refuse(static_cast<unsigned>(fault->status), fault->body);
    co_return;
  }
  if (fault && fault->kind == "drop") {
    beast::error_code ignored;
    tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpStream.socket().close(ignored);
    co_return;
  }
  if (fault && fault->kind == "delay") {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(fault->delay_ms));
    co_await timer.async_wait(use_nothrow);
  }

  // The stream's own timer is switched off here; from the accept on, the WebSocket timeouts set
  // below take over.
  tcpStream.expires_never();
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  // The fastest level: the answers are small, and the simulator shares the
  // machine with the client it serves in the benchmarks.
  pmd.compLevel = 1;
  c->ws.set_option(pmd);
  c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Messages over 8 MiB fail the read, which ends the read loop.
  c->ws.read_message_max(8 * 1024 * 1024);
  // Everything sent on this stream goes out as binary frames.
  c->ws.binary(true);
  {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The downward delay is waited out before async_accept writes the 101 response.
    timer.expires_after(sim.path.Down());
    co_await timer.async_wait(use_nothrow);
  }
  auto [aec] = co_await c->ws.async_accept(req, use_nothrow);
  if (aec) co_return;

  beast::flat_buffer in;
  for (;;) {
    auto [ec2, bytes] = co_await c->ws.async_read(in, use_nothrow);
    if (ec2) break;
    ++sim.stats.wssMessages;
    // Only binary messages are handled; text messages are counted and then dropped.
    if (c->ws.got_binary()) {
      auto data = in.cdata();
      // Handled once it has crossed the path's way up; reading goes on
      // meanwhile, as the next message is already on its way. With a path
      // set, a silence fault therefore takes hold at the next message read.
      c->up.Push(sim.path.Up(),
                 [&sim, c, msg = std::string(static_cast<const char*>(data.data()), data.size())] {
                   handleMessage(sim, c, msg);
                 });
    }
    in.consume(in.size());
    // A silence fault set by a handler ends WebSocket reading, so no ping is answered any more.
    if (c->silent) break;
  }
  // Once reading has ended, answers still queued or on their way are discarded.
  c->done = true;
  if (c->silent) {
    // The connection stays open, but no WebSocket read runs any more, so not
    // even a ping is answered; what the client sends is read off the TCP
    // stream and dropped, until it gives up (or a minute passes).
    tcpStream.expires_after(60s);
    std::array<char, 4096> sink;
    for (;;) {
      // Reads raw TCP bytes and throws them away until the peer closes or the 60-second limit ends
      // the read.
      auto [rec2, got] = co_await tcpStream.async_read_some(asio::buffer(sink), use_nothrow);
      if (rec2) break;
    }
  }
}

}  // namespace

asio::awaitable<void> ServeWss(Simulator& sim, tcp::acceptor acceptor) {
  // Each accepted socket runs through session.
  co_await AcceptLoop(sim, acceptor, &session);
}

}  // namespace quillot::sim
