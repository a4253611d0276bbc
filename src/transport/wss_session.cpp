#include "transport/wss_session.hpp"

#include "core/host_port.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>

#include "core/text.hpp"
#include "huya/baseinfo.hpp"
#include "huya/constants.hpp"
#include "huya/cookie.hpp"
#include "huya/wss_command.hpp"
#include "transport/dial.hpp"
#include "transport/endpoints.hpp"
#include "transport/tls.hpp"

namespace quillot::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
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

}  // namespace

websocket::permessage_deflate WSSDeflateOptions() {
  websocket::permessage_deflate pmd;
  pmd.client_enable = true;  // outgoing messages are compressed once the peer agrees
  // Our own compressor only. With a 2^15 window its state is about 140 KiB
  // per connection, half of it touched by the first message; our messages are
  // a few hundred bytes, so a 1 KiB window loses next to nothing. A value for
  // client_max_window_bits in the offer only tells the server what we will
  // send (it may ignore it, and then we compress with the full window); the
  // server's own window is not asked for, and what it sends is decompressed
  // with the window its answer announces.
  pmd.client_max_window_bits = kWSSDeflateWindowBits;
  pmd.memLevel = kWSSDeflateMemLevel;
  pmd.compLevel = kWSSDeflateLevel;
  return pmd;
}

WSSSession::WSSSession(Private, std::shared_ptr<const WSSClientOptions> options, std::int64_t uid,
                       std::string cookie, Stream stream)
    : options_(std::move(options)),
      uid_(uid),
      cookie_(std::move(cookie)),
      guid_(huya::CookieValue(cookie_, "guid")),
      conn_(std::move(stream)),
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
  if (!tls) co_return std::unexpected(wrapDial(Error(ErrorCode::kTransport, ClientTLSContextError())));

  // Dial, TLS and upgrade share one limit; the caller's context bounds them too.
  auto dialCtx = Context::WithTimeout(ctx, kWSSHandshakeLimit);
  CancelOnExit release{dialCtx};

  auto [name, port] = hostAndPort(options->host);
  auto sock = co_await DialTCP(dialCtx, name, port);
  if (!sock) co_return std::unexpected(wrapDial(sock.error()));

  auto session = std::make_shared<WSSSession>(Private{}, std::move(options), uid, std::move(cookie),
                                              Stream(std::move(*sock), *tls));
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
  if (auto s = PrepareTLSClient(conn_.next_layer(), sniHost); !s)
    co_return fail({}, s.error().message);
  auto [ec, n] = co_await conn_.next_layer().async_handshake(kTuple);
  if (ec) co_return fail(ec, DescribeTLSError(ec, conn_.next_layer().native_handle()));
  co_return Ok();
}

asio::awaitable<Status> WSSSession::upgrade(ContextPtr dialCtx, const std::string& target) {
  conn_.set_option(WSSDeflateOptions());
  // The upgrade gets what is left of the dial's limit. Once open, a peer that
  // sends nothing for two heartbeat intervals is pinged after the first and
  // given up after the second: any healthy peer answers a ping, so only a
  // dead or silent one ends this way.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      *dialCtx->Deadline() - std::chrono::steady_clock::now());
  limits.idle_timeout = 2 * options_->heartbeatInterval;
  limits.keep_alive_pings = true;
  conn_.set_option(limits);
  conn_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
    req.set(beast::http::field::origin, options_->origin);
    req.set(beast::http::field::user_agent, options_->userAgent);
    req.set(beast::http::field::accept_language, "zh-CN,zh;q=0.9");
  }));

  websocket::response_type res;
  auto [ec] = co_await conn_.async_handshake(res, options_->host, target, kTuple);
  if (ec) {
    (void)closeTransport();
    auto err = wrapDial(stepError(dialCtx, ec, ec.message()));
    // The upgrade was refused with an answer: its status says why.
    if (res.result_int() != 0)
      err.message += Cat(" (status=", res.result_int(), " ", std::string_view(res.reason()), ")");
    co_return std::unexpected(std::move(err));
  }
  conn_.read_message_max(kWSSReadLimit);
  conn_.binary(true);
  // Close may run on any thread and must not touch the socket object, which
  // belongs to the strand; it shuts the connection down through this second
  // descriptor instead. Whoever else closes the socket (this strand, or Beast
  // on a protocol failure or the idle limit) leaves this one valid, so it can
  // never name another connection's socket.
  closeFd_ = ::dup(conn_.next_layer().socket().native_handle());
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
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await conn_.async_read(buf, kTuple);
    if (ec) {
      // The stream's idle limit ran out. Beast closes the socket then, and
      // whichever operation looks first reports the timeout; the others (this
      // read, when a heartbeat or ping write was out) see it aborted. Nothing
      // else aborts this read while the session runs.
      if (ec == beast::error::timeout ||
          (ec == asio::error::operation_aborted && !calls_.Ended())) {
        closeWithError(Error(ErrorCode::kTransport, Cat("wss read: peer silent for ",
                                                        (2 * options_->heartbeatInterval).count(),
                                                        " ms (no heartbeat answer, no pong)")));
      } else {
        closeWithError(Error(ErrorCode::kTransport, Cat("wss read: ", ec.message())));
      }
      co_return;
    }
    if (conn_.got_binary()) {
      auto data = buf.cdata();
      if (auto line = calls_.Receive(
              taf::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size())))
        logf(std::move(*line));
    }
    buf.consume(buf.size());
    // Given back while the session waits for its next message: an idle
    // session then holds no read buffer, and one large message (up to the
    // read limit) never keeps its buffer. Messages are rare and a few hundred
    // bytes, so one allocation each costs nothing that shows.
    buf.shrink_to_fit();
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
  auto done = std::make_shared<WSSCalls::Slot>(co_await asio::this_coro::executor, 1);
  const auto ticket = calls_.NewTicket();
  auto wake = onContextEnd(ctx, done, ticket);
  enqueueWrite(
      {.payload = payload, .ctx = ctx, .done = done, .reportSuccess = true, .ticket = ticket});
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

void WSSSession::startWrite(WSSCalls::WriteJob* job) {
  if (job == nullptr) return;
  // The queue keeps the job, and so its buffer, in place until Written.
  conn_.async_write(asio::buffer(job->payload),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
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
  auto& sock = conn_.next_layer().socket();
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
