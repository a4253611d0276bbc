#include "transport/wss_session.hpp"

#include "core/host_port.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>

#include "core/random.hpp"
#include "core/text.hpp"
#include "huya/baseinfo.hpp"
#include "huya/constants.hpp"
#include "huya/cookie.hpp"
#include "huya/wss_command.hpp"
#include "transport/dial.hpp"
#include "transport/endpoints.hpp"
#include "transport/tls.hpp"
#include "transport/wss_handshake.hpp"

namespace quillot::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);

// The WebSocket host with its port, 443 when it names none.
std::pair<std::string, std::string> hostAndPort(std::string_view host) {
  auto parts = SplitHostPort(host);
  if (!parts) return {std::string(host), "443"};
  if (parts->port.empty()) parts->port = "443";
  return {std::move(parts->host), std::move(parts->port)};
}

Error wrapDial(const Error& cause) {
  const auto code = cause.IsContextEnd() ? cause.code : ErrorCode::kTransport;
  return Error(code, Cat("wss dial: ", cause.message));
}

// A step's error code as the error the dial reports: an ended dial context
// (the caller's, or the handshake limit) wins, as it is what cut the step.
Error stepError(const ContextPtr& dialCtx, const beast::error_code& ec, std::string text) {
  if (auto err = dialCtx->Err()) return *err;
  if (ec == beast::error::timeout) return Error(ErrorCode::kDeadline, kDeadlineExceeded);
  return Error(ErrorCode::kTransport, std::move(text));
}

// One TLS record's worth: what a read takes at most.
constexpr std::size_t kWSSReadChunk = 16 * 1024;

// The frame that carries job: a message compressed when the server agreed
// (sent plain should compression fail: a plain message is always allowed).
taf::ByteBuffer FrameFor(const WSSCalls::WriteJob& job, const WSSDeflateTerms& deflate) {
  WSSMaskKey mask{};
  RandomBytes(mask);
  if (job.opcode == WSSOpcode::kBinary && deflate.enabled) {
    if (auto packed = WSSCompress(job.payload, deflate.clientWindowBits))
      return EncodeWSSFrame(job.opcode, true, *packed, mask);
  }
  return EncodeWSSFrame(job.opcode, false, job.payload, mask);
}

}  // namespace

WSSSession::WSSSession(Private, std::shared_ptr<const WSSClientOptions> options, std::int64_t uid,
                       std::string cookie, TLSStream::Socket socket, asio::ssl::context& tls)
    : options_(std::move(options)),
      uid_(uid),
      cookie_(std::move(cookie)),
      guid_(huya::CookieValue(cookie_, "guid")),
      conn_(std::move(socket), tls),
      strand_(conn_.get_executor()),
      heartbeat_(strand_) {}

WSSSession::~WSSSession() {
  if (closeFd_ >= 0) ::close(closeFd_);
}

void WSSSession::logf(std::string line) const {
  if (options_->logger) options_->logger(line);
}

// ---- connecting ----

asio::awaitable<Result<std::shared_ptr<WSSSession>>> WSSSession::Open(
    ContextPtr ctx, std::shared_ptr<const WSSClientOptions> options, std::int64_t uid,
    std::string cookie) {
  const std::string guid = huya::CookieValue(cookie, "guid");
  auto base = huya::GenerateWSSBaseinfo(uid, guid);
  if (!base) co_return std::unexpected(base.error());
  const std::string target = "/?baseinfo=" + *base;

  if (options->logger) options->logger(Cat("[WSS] 连接 ", options->host, " uid=", uid));

  auto tls = options->tls ? options->tls : SharedClientTLSContext();
  if (!tls)
    co_return std::unexpected(wrapDial(Error(ErrorCode::kTransport, ClientTLSContextError())));

  // Dial, TLS and upgrade share one limit; the caller's context bounds them too.
  auto dialCtx = Context::WithTimeout(ctx, kWSSHandshakeLimit);
  CancelOnExit release{dialCtx};

  auto [name, port] = hostAndPort(options->host);
  auto sock = co_await DialTCP(dialCtx, name, port);
  if (!sock) co_return std::unexpected(wrapDial(sock.error()));

  auto session = std::make_shared<WSSSession>(Private{}, std::move(options), uid, std::move(cookie),
                                              std::move(*sock), *tls);
  auto& self = *session;
  // An ended dial context closes the socket on the strand, which aborts
  // whichever step is pending.
  auto abort = OnDoneOn(dialCtx, self.strand_, [session] { session->closeTransport(); });
  auto onStrand = [&](asio::awaitable<Status> step) {
    return asio::co_spawn(self.strand_, std::move(step), use_awaitable);
  };
  if (auto s = co_await onStrand(self.handshakeTLS(dialCtx, name)); !s)
    co_return std::unexpected(s.error());
  if (auto s = co_await onStrand(self.upgrade(dialCtx, target)); !s)
    co_return std::unexpected(s.error());
  abort.Reset();

  self.start();
  if (auto s = co_await self.initialize(ctx); !s) {
    (void)self.Close();
    co_return std::unexpected(s.error());
  }
  co_return session;
}

asio::awaitable<Status> WSSSession::handshakeTLS(ContextPtr dialCtx, const std::string& sniHost) {
  auto fail = [&](const beast::error_code& ec, std::string text) {
    (void)closeTransport();
    return std::unexpected(wrapDial(stepError(dialCtx, ec, std::move(text))));
  };
  // The dial context's end closes the socket, which ends the handshake.
  if (auto s = PrepareTLSClient(conn_, sniHost); !s) co_return fail({}, s.error().message);
  auto [ec, n] = co_await conn_.async_handshake(kTuple);
  if (ec) co_return fail(ec, DescribeTLSError(ec, conn_.native_handle()));
  co_return Ok();
}

asio::awaitable<Status> WSSSession::upgrade(ContextPtr dialCtx, const std::string& target) {
  const std::string key = NewWSSKey();
  // The request as browsers and the service know it, field by field.
  std::string req =
      Cat("GET ", target, " HTTP/1.1\r\nHost: ", options_->host,
          "\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: ", key,
          "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Extensions: ", WSSDeflateOffer(),
          "\r\nOrigin: ", options_->origin, "\r\nUser-Agent: ", options_->userAgent,
          "\r\nAccept-Language: zh-CN,zh;q=0.9\r\n\r\n");
  // The dial context's end closes the socket, which ends either step.
  auto [wec, wn] = co_await asio::async_write(conn_, asio::buffer(req), kTuple);
  if (wec) {
    (void)closeTransport();
    co_return std::unexpected(wrapDial(stepError(dialCtx, wec, wec.message())));
  }

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kWSSUpgradeAnswerLimit));
  parser.body_limit(kWSSUpgradeAnswerLimit);
  auto [ec, n] = co_await http::async_read(conn_, buf, parser, kTuple);
  if (!ec) ec = CheckWSSUpgradeAnswer(parser.get(), key);
  if (ec) {
    (void)closeTransport();
    auto err = wrapDial(stepError(dialCtx, ec, ec.message()));
    // The upgrade was refused with an answer: its status says why.
    if (parser.is_header_done() && parser.get().result_int() != 0) {
      const auto& res = parser.get();
      err.message += Cat(" (status=", res.result_int(), " ", std::string_view(res.reason()), ")");
    }
    co_return std::unexpected(std::move(err));
  }
  deflate_ = ParseWSSDeflateAnswer(parser.get()[http::field::sec_websocket_extensions]);
  if (deflate_.enabled) inflater_.emplace(deflate_);
  reader_.emplace(kWSSReadLimit, deflate_.enabled);
  // The server may have sent its first frames right behind its answer.
  const auto early = buf.cdata();
  reader_->Append(taf::ByteView(static_cast<const std::uint8_t*>(early.data()), early.size()));
  // Close may run on any thread and must not touch the socket object, which
  // belongs to the strand; it shuts the connection down through this second
  // descriptor instead. Whoever else closes the socket (this strand, on an
  // error or a silent peer) leaves this one valid, so it can never name
  // another connection's socket.
  closeFd_ = ::fcntl(conn_.socket().native_handle(), F_DUPFD_CLOEXEC, 0);
  co_return Ok();
}

void WSSSession::start() {
  auto self = shared_from_this();
  asio::co_spawn(
      strand_, [self]() { return self->readLoop(); }, asio::detached);
  asio::co_spawn(
      strand_, [self]() { return self->heartbeatLoop(); }, asio::detached);
}

// ---- loops ----

asio::awaitable<void> WSSSession::readLoop() {
  // Whatever came with the upgrade's answer first.
  if (!co_await drainFrames()) co_return;
  for (;;) {
    // No buffer while the session waits: one is taken only once bytes are
    // there, and the reader gives its own back after each message.
    auto [ec, ready] = co_await conn_.async_wait_readable(kTuple);
    std::size_t n = 0;
    if (!ec) {
      auto room = reader_->Prepare(kWSSReadChunk);
      std::tie(ec, n) =
          co_await conn_.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
      reader_->Commit(n);
    }
    if (ec) {
      // Closing the socket aborts the read; the end was recorded by then.
      closeWithError(Error(ErrorCode::kTransport, Cat("wss read: ", ec.message())));
      co_return;
    }
    heard_ = true;
    if (!co_await drainFrames()) co_return;
  }
}

asio::awaitable<bool> WSSSession::drainFrames() {
  for (;;) {
    auto next = reader_->Next();
    if (!next) {
      closeWithError(Error(ErrorCode::kTransport, Cat("wss read: ", next.error().message)));
      co_return false;
    }
    if (!*next) co_return true;
    WSSIncoming& in = **next;
    switch (in.opcode) {
      case WSSOpcode::kPing:
        sendControl(WSSOpcode::kPong, std::move(in.payload));
        break;
      case WSSOpcode::kPong:
        break;
      case WSSOpcode::kClose: {
        // Answered with the same code, as a close handshake wants; the
        // session ends once that is out (or could not go out).
        taf::ByteBuffer code(in.payload.begin(),
                             in.payload.begin() + std::min<std::size_t>(2, in.payload.size()));
        auto ctx = Context::WithTimeout(Context::Background(), kWSSHeartbeatWriteLimit);
        (void)co_await writeFrame(ctx, WSSOpcode::kClose, std::move(code));
        ctx->Cancel();
        closeWithError(Error(
            ErrorCode::kTransport,
            Cat("wss read: ",
                beast::websocket::make_error_code(beast::websocket::error::closed).message())));
        co_return false;
      }
      default: {
        taf::ByteBuffer message = std::move(in.payload);
        if (in.compressed) {
          // Text messages are decompressed too: the server's next message
          // may refer back to them.
          auto plain = inflater_->Inflate(message, kWSSReadLimit);
          if (!plain) {
            closeWithError(Error(ErrorCode::kTransport, Cat("wss read: ", plain.error().message)));
            co_return false;
          }
          message = std::move(*plain);
        }
        if (in.opcode == WSSOpcode::kBinary) {
          if (auto line = calls_.Receive(message)) logf(std::move(*line));
        }
        break;
      }
    }
  }
}

asio::awaitable<void> WSSSession::heartbeatLoop() {
  // Runs on the strand, like closeTransport, so a close either finds the
  // timer waiting (and cancels it) or is seen before the next wait.
  for (;;) {
    if (isClosed()) co_return;
    heartbeat_.expires_after(options_->heartbeatInterval);
    co_await heartbeat_.async_wait(kTuple);  // cancelled when the session ends
    if (isClosed()) co_return;
    // A peer that sent nothing for a whole interval is pinged; one that then
    // stays silent for another is given up. Any healthy peer answers a ping,
    // so only a dead or silent one ends this way.
    if (!heard_) {
      if (pinged_) {
        closeWithError(Error(ErrorCode::kTransport, Cat("wss read: peer silent for ",
                                                        (2 * options_->heartbeatInterval).count(),
                                                        " ms (no heartbeat answer, no pong)")));
        co_return;
      }
      pinged_ = true;
      sendControl(WSSOpcode::kPing, {});
    } else {
      pinged_ = false;
    }
    heard_ = false;
    auto ctx = Context::WithTimeout(Context::Background(), kWSSHeartbeatWriteLimit);
    (void)co_await sendHeartbeat(ctx);  // a dead connection is the read loop's to find
    ctx->Cancel();
  }
}

// ---- calls ----

ContextPtr WSSSession::withTimeout(const ContextPtr& ctx) const {
  if (ctx->Deadline()) return ctx;
  return Context::WithTimeout(ctx, options_->callTimeout);
}

std::int32_t WSSSession::nextRequestID() {
  std::lock_guard lock(requestMu_);
  return nextWUPRequestID_++;
}

// Coroutines rather than plain forwarders: the trace id must live in this
// frame, as the primitive only starts running once awaited.
asio::awaitable<Result<wup::Response>> WSSSession::callWUP(ContextPtr ctx, std::string_view service,
                                                           std::string_view method,
                                                           const taf::Marshaler& reqStruct) {
  const auto id = nextRequestID();
  const auto trace = huya::NewWSSCommandTrace();
  co_return co_await callWUPWithRequestIDAndTrace(std::move(ctx), service, method, reqStruct, id,
                                                  trace);
}

asio::awaitable<Result<wup::Response>> WSSSession::callWUPWithRequestID(
    ContextPtr ctx, std::string_view service, std::string_view method,
    const taf::Marshaler& reqStruct, std::int32_t requestID) {
  const auto trace = huya::NewWSSCommandTrace();
  co_return co_await callWUPWithRequestIDAndTrace(std::move(ctx), service, method, reqStruct,
                                                  requestID, trace);
}

asio::awaitable<Result<wup::Response>> WSSSession::callWUPWithRequestIDAndTrace(
    ContextPtr ctx, std::string_view service, std::string_view method,
    const taf::Marshaler& reqStruct, std::int32_t requestID, std::string_view traceID) {
  // The views stay valid while the caller awaits; owned copies feed the packet.
  const std::string svc(service), fn(method), trace(traceID);
  auto pkt = wup::NewRequest(svc, fn, requestID);
  pkt.Timeout = 0;
  if (auto s = pkt.WriteStruct(huya::kRequestKey, reqStruct); !s)
    co_return std::unexpected(s.error());
  auto body = pkt.Encode();
  if (!body) co_return std::unexpected(body.error());

  auto eff = withTimeout(ctx);
  CancelOnExit release{eff != ctx ? eff : nullptr};

  auto payload = huya::EncodeWSSCommand(huya::WSSCmdWupReq, taf::ByteView(*body), trace);
  if (!payload) co_return std::unexpected(payload.error());

  auto slot = calls_.Register(co_await asio::this_coro::executor, requestID);
  if (!slot) co_return std::unexpected(slot.error());
  if (options_->logger) {
    logf(Cat("[WSS] WUP ", svc, ".", fn, " requestID=", requestID, " body=", body->size(), "B"));
  }

  // One wait for whichever comes first: the answer, a failed write, the end
  // of the effective context (through this registration) or the end of the
  // session. The write itself is not awaited: a call only needs to hear about
  // it when it fails.
  const auto ticket = calls_.NewTicket();
  auto wake = onContextEnd(eff, *slot, ticket);
  enqueueWrite({.payload = std::move(*payload),
                .ctx = eff,
                .done = *slot,
                .reportSuccess = false,
                .ticket = ticket});

  auto [ec, result] = co_await (*slot)->async_receive(kTuple);
  if (!ec && result.resp) co_return std::move(*result.resp);
  calls_.Remove(requestID, *slot);
  if (!ec && result.err) co_return std::unexpected(std::move(*result.err));
  co_return std::unexpected(calls_.EndError());
}

asio::awaitable<Result<wup::Response>> WSSSession::callRPC(ContextPtr ctx, std::string_view service,
                                                           std::string_view method,
                                                           const taf::Marshaler& reqStruct,
                                                           taf::Unmarshaler* respStruct) {
  auto pkt = co_await callWUP(std::move(ctx), service, method, reqStruct);
  if (!pkt) co_return pkt;
  if (respStruct) {
    auto found = pkt->ReadStruct(huya::kResponseKey, *respStruct);
    if (!found) co_return std::unexpected(found.error());
    if (!*found)
      co_return Fail(ErrorCode::kProtocol, Cat(service, ".", method, " 响应缺少 tRsp/tResp"));
  }
  co_return pkt;
}

// ---- writing ----

asio::awaitable<Status> WSSSession::writePayload(ContextPtr ctx, const taf::ByteBuffer& payload) {
  co_return co_await writeFrame(std::move(ctx), WSSOpcode::kBinary, payload);
}

asio::awaitable<Status> WSSSession::writeFrame(ContextPtr ctx, WSSOpcode opcode,
                                               taf::ByteBuffer payload) {
  auto done = std::make_shared<WSSCalls::Slot>(co_await asio::this_coro::executor, 1);
  const auto ticket = calls_.NewTicket();
  auto wake = onContextEnd(ctx, done, ticket);
  enqueueWrite({.payload = std::move(payload),
                .ctx = ctx,
                .done = done,
                .reportSuccess = true,
                .ticket = ticket,
                .opcode = opcode});
  auto [ec, result] = co_await done->async_receive(kTuple);
  if (ec) co_return std::unexpected(calls_.EndError());
  if (result.err) co_return std::unexpected(std::move(*result.err));
  co_return Ok();
}

Context::Registration WSSSession::onContextEnd(const ContextPtr& ctx,
                                               const std::shared_ptr<WSSCalls::Slot>& done,
                                               std::uint64_t ticket) {
  // The registration is dropped before the waiting coroutine returns, and that
  // coroutine keeps the session and the context alive, so both raw pointers
  // are valid whenever this runs.
  return ctx->OnDone([this, c = ctx.get(), done, ticket] {
    Error err = ErrOrCanceled(*c);
    // Sent from the waiter's own executor: the end may come from a foreign
    // thread (the deadline timer, a canceller).
    asio::post(done->get_executor(), [done, err] {
      done->try_send(boost::system::error_code{}, rpcResult{std::nullopt, err});
    });
    asio::post(strand_, [self = shared_from_this(), ticket, err] {
      if (self->calls_.Writing() == ticket)
        self->closeWithError(Error(ErrorCode::kTransport, Cat("wss write: ", err.message)));
    });
  });
}

void WSSSession::enqueueWrite(WSSCalls::WriteJob job) {
  asio::dispatch(strand_, [self = shared_from_this(), job = std::move(job)]() mutable {
    self->startWrite(self->calls_.Push(std::move(job)));
  });
}

void WSSSession::sendControl(WSSOpcode opcode, taf::ByteBuffer payload) {
  auto done = std::make_shared<WSSCalls::Slot>(strand_, 1);
  enqueueWrite({.payload = std::move(payload),
                .ctx = Context::Background(),
                .done = done,
                .reportSuccess = false,
                .ticket = calls_.NewTicket(),
                .opcode = opcode});
}

void WSSSession::startWrite(WSSCalls::WriteJob* job) {
  if (job == nullptr) return;
  // wire_ stays put until the write ends; then it is given back.
  wire_ = FrameFor(*job, deflate_);
  asio::async_write(conn_, asio::buffer(wire_),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      self->wire_ = taf::ByteBuffer{};
                      self->startWrite(self->calls_.Written(ec));
                    });
}

// ---- ending ----

Status WSSSession::Close() {
  if (!calls_.End(std::nullopt)) return Ok();
  // shutdown(2) is safe beside the operations pending on the strand, and its
  // result is the one closing the connection can give; the strand then
  // releases the socket. closeFd_ stays open until then: only closeTransport
  // after the end of the session (which this call just claimed) closes it.
  Status result = Ok();
  if (closeFd_ >= 0 && ::shutdown(closeFd_, SHUT_RDWR) != 0) {
    const beast::error_code ec(errno, boost::system::system_category());
    // Already gone from the peer's side: nothing failed in closing it.
    if (ec != beast::errc::not_connected)
      result = Fail(ErrorCode::kTransport, Cat("wss close: ", ec.message()));
  }
  asio::post(strand_, [self = shared_from_this()] { (void)self->closeTransport(); });
  return result;
}

void WSSSession::closeWithError(Error err) {
  // The cause is recorded before any waiter wakes, so each one sees it.
  if (!calls_.End(std::move(err))) return;
  asio::post(strand_, [self = shared_from_this()] { (void)self->closeTransport(); });
}

Status WSSSession::closeTransport() {
  heartbeat_.cancel();
  beast::error_code ec;
  auto& sock = conn_.socket();
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
  // Before the end (a dial cut short), Close may still need the descriptor.
  if (calls_.Ended() && closeFd_ >= 0) {
    ::close(closeFd_);
    closeFd_ = -1;
  }
  if (ec) return Fail(ErrorCode::kTransport, Cat("wss close: ", ec.message()));
  return Ok();
}

}  // namespace quillot::transport
