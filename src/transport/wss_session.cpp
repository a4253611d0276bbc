#include "transport/wss_session.hpp"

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
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "huya/baseinfo.hpp"
#include "huya/constants.hpp"
#include "huya/cookie.hpp"
#include "huya/wss_command.hpp"
#include "huya/wss_records.hpp"
#include "transport/dial.hpp"
#include "transport/endpoints.hpp"
#include "transport/tls.hpp"
#include "transport/wss_text.hpp"

namespace quillot::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(use_awaitable);

// "name", "name:port", "[v6]" or "[v6]:port"; a bare IPv6 literal has no port.
std::pair<std::string, std::string> splitHostPort(std::string_view host) {
  std::string port = "443";
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos) {
      std::string name(host.substr(1, close - 1));
      auto rest = host.substr(close + 1);
      if (rest.size() > 1 && rest.front() == ':') port = std::string(rest.substr(1));
      return {name, port};
    }
  }
  auto colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return {std::string(host.substr(0, colon)), std::string(host.substr(colon + 1))};
  }
  return {std::string(host), port};
}

Error wrapDial(std::string_view cause) {
  return Error(wsstext::Cat("wss dial: ", cause));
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

WSSSession::WSSSession(Private, WSSSessionSettings settings, std::int64_t uid, std::string cookie,
                       Stream stream)
    : settings_(std::move(settings)),
      uid_(uid),
      cookie_(std::move(cookie)),
      guid_(huya::CookieValue(cookie_, "guid")),
      conn_(std::move(stream)),
      strand_(conn_.get_executor()),
      heartbeat_(strand_),
      closed_(Context::WithCancel(Context::Background())) {}

WSSSession::~WSSSession() = default;

void WSSSession::logf(std::string line) const {
  if (settings_.logger) settings_.logger(line);
}

asio::awaitable<Result<std::shared_ptr<WSSSession>>> WSSSession::Open(ContextPtr ctx,
                                                                      WSSSessionSettings settings,
                                                                      std::int64_t uid,
                                                                      std::string cookie) {
  if (settings.host.empty()) settings.host = std::string(kDefaultWSSHost);
  if (settings.origin.empty()) settings.origin = std::string(kPageOrigin);
  if (settings.userAgent.empty()) settings.userAgent = std::string(kWSSUserAgent);

  const std::string guid = huya::CookieValue(cookie, "guid");
  auto base = huya::GenerateWSSBaseinfo(uid, guid);
  if (!base) co_return std::unexpected(base.error());
  const std::string target = "/?baseinfo=" + *base;

  if (settings.logger) settings.logger(wsstext::Cat("[WSS] 连接 ", settings.host, " uid=", uid));

  auto tls = SharedClientTLSContext();
  if (!tls) co_return std::unexpected(wrapDial(ClientTLSContextError()));

  // The handshake limit covers connection, TLS and upgrade together; the
  // caller's context bounds it too.
  auto dialCtx = Context::WithTimeout(ctx, kWSSHandshakeLimit);
  auto [name, port] = splitHostPort(settings.host);
  auto sock = co_await DialTCP(dialCtx, name, port);
  if (!sock) {
    dialCtx->Cancel();
    co_return std::unexpected(wrapDial(sock.error().message));
  }

  auto session =
      std::make_shared<WSSSession>(Private{}, std::move(settings), uid, std::move(cookie),
                                   Stream(beast::tcp_stream(std::move(*sock)), *tls));
  auto shaken = co_await asio::co_spawn(session->strand_, session->handshake(dialCtx, name, target),
                                        use_awaitable);
  dialCtx->Cancel();
  if (!shaken) co_return std::unexpected(shaken.error());

  session->start();
  if (auto s = co_await session->initialize(ctx); !s) {
    session->Close();
    co_return std::unexpected(s.error());
  }
  co_return session;
}

asio::awaitable<Status> WSSSession::handshake(ContextPtr dialCtx, std::string sniHost,
                                              std::string target) {
  // An ended dial context closes the socket on this strand, which aborts
  // whichever step is pending.
  auto abort = OnDoneOn(dialCtx, strand_, [self = shared_from_this()] { self->closeTransport(); });
  auto fail = [&](std::string cause) {
    closeTransport();
    if (auto err = dialCtx->Err()) cause = err->message;
    return std::unexpected(wrapDial(cause));
  };

  if (auto s = PrepareTLSClient(conn_.next_layer(), sniHost); !s) co_return fail(s.error().message);
  auto [tlsErr] =
      co_await conn_.next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tlsErr) co_return fail(DescribeTLSError(tlsErr));

  conn_.set_option(WSSDeflateOptions());
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = websocket::stream_base::none();
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  conn_.set_option(limits);
  conn_.set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
    req.set(beast::http::field::origin, settings_.origin);
    req.set(beast::http::field::user_agent, settings_.userAgent);
    req.set(beast::http::field::accept_language, "zh-CN,zh;q=0.9");
  }));

  websocket::response_type res;
  auto [wsErr] = co_await conn_.async_handshake(res, settings_.host, target, kTuple);
  if (wsErr) {
    if (res.result_int() != 0) {
      closeTransport();
      std::string cause = dialCtx->Done() ? dialCtx->Err()->message : wsErr.message();
      co_return std::unexpected(
          Error(wsstext::Cat("wss dial: ", cause, " (status=", res.result_int(), " ",
                             std::string_view(res.reason()), ")")));
    }
    co_return fail(wsErr.message());
  }
  conn_.read_message_max(kWSSReadLimit);
  conn_.binary(true);
  co_return Ok();
}

void WSSSession::start() {
  auto self = shared_from_this();
  asio::co_spawn(
      strand_, [self]() { return self->readLoop(); }, asio::detached);
  asio::co_spawn(
      strand_, [self]() { return self->heartbeatLoop(); }, asio::detached);
}

// ---- opening sequence ----

asio::awaitable<Status> WSSSession::initialize(ContextPtr ctx) {
  if (auto s = co_await sendRegisterGroup(ctx); !s) co_return s;
  if (auto s = co_await callWSLaunch(ctx); !s) co_return s;
  if (auto s = co_await sendVerifyCookie(ctx); !s) co_return s;
  // The service works without its configuration answer; do not fail on it.
  if (auto s = co_await callGetConfig(ctx); !s) {
    logf(wsstext::Cat("[WSS] getConfig 失败但继续: ", s.error().message));
  }
  if (auto s = co_await sendUpdateUserExps(ctx); !s) co_return s;
  if (auto s = co_await sendRegisterGroup(ctx); !s) co_return s;
  co_return co_await sendHeartbeat(ctx);
}

asio::awaitable<Status> WSSSession::sendRegisterGroup(ContextPtr ctx) {
  huya::wsRegisterGroupReq req;
  req.GroupIDs = {"live:0"};
  auto payload = huya::encodeWSSStructCommand(huya::WSSCmdRegisterGroupReq, &req);
  if (!payload) co_return std::unexpected(payload.error());
  co_return co_await writePayload(ctx, *payload);
}

asio::awaitable<Status> WSSSession::callWSLaunch(ContextPtr ctx) {
  huya::wsLaunchReq req;
  req.UID = uid_;
  req.GUID = guid_;
  req.UA = std::string(huya::kWSSClientUA);
  auto pkt = co_await callWUPWithRequestIDAndTrace(ctx, huya::kLaunchServant, huya::kFuncWSLaunch,
                                                   req, -1, "");
  if (!pkt) co_return std::unexpected(pkt.error());
  huya::wsLaunchResp resp;
  auto found = pkt->ReadStruct(huya::kResponseKey, resp);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return Fail("wsLaunch 响应缺少 tRsp");
  launchGUID_ = resp.GUID;
  launchIP_ = resp.ClientIP;
  logf(wsstext::Cat("[WSS] wsLaunch guid=", launchGUID_, " ip=", launchIP_));
  co_return Ok();
}

asio::awaitable<Status> WSSSession::sendVerifyCookie(ContextPtr ctx) {
  huya::wsVerifyCookieReq req;
  req.UID = uid_;
  req.UA = std::string(huya::kWSSClientUA);
  req.Cookie = huya::NormalizeWSSCookie(cookie_);
  req.GUID = launchGUID_.empty() ? guid_ : launchGUID_;
  req.AutoRegisterUID = 1;
  req.AppSrc = std::string(huya::kAppSrc);
  auto payload = huya::encodeWSSStructCommand(huya::WSSCmdVerifyCookieReq, &req);
  if (!payload) co_return std::unexpected(payload.error());
  co_return co_await writePayload(ctx, *payload);
}

asio::awaitable<Status> WSSSession::callGetConfig(ContextPtr ctx) {
  huya::getConfigReq req;
  req.UID = uid_;
  req.GUID = launchGUID_;
  req.Cookie = cookie_;
  auto pkt = co_await callWUP(ctx, huya::kConfigServant, huya::kFuncGetConfig, req);
  if (!pkt) co_return std::unexpected(pkt.error());
  co_return Ok();
}

asio::awaitable<Status> WSSSession::sendUpdateUserExps(ContextPtr ctx) {
  huya::wsUpdateUserExpsReq req;
  auto payload = huya::encodeWSSStructCommand(huya::WSSCmdUpdateUserExpsReq, &req);
  if (!payload) co_return std::unexpected(payload.error());
  co_return co_await writePayload(ctx, *payload);
}

asio::awaitable<Status> WSSSession::sendHeartbeat(ContextPtr ctx) {
  auto payload = huya::EncodeWSSCommand(huya::WSSCmdHeartBeatReq, taf::ByteView{}, "");
  if (!payload) co_return std::unexpected(payload.error());
  co_return co_await writePayload(ctx, *payload);
}

// ---- loops ----

asio::awaitable<void> WSSSession::readLoop() {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await conn_.async_read(buf, kTuple);
    if (ec) {
      closeWithError(Error(wsstext::Cat("wss read: ", ec.message())));
      co_return;
    }
    if (conn_.got_binary()) {
      auto data = buf.cdata();
      handleMessage(taf::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    }
    buf.consume(buf.size());
  }
}

void WSSSession::handleMessage(taf::ByteView data) {
  auto cmd = huya::DecodeWSSCommand(data);
  if (!cmd) {
    logf(wsstext::Cat("[WSS] 解码消息失败: ", cmd.error().message));
    return;
  }
  switch (cmd->CmdType) {
    case huya::WSSCmdWupRsp: {
      wup::Response pkt;
      if (auto s = pkt.Decode(taf::ByteView(cmd->Data)); !s) {
        logf(wsstext::Cat("[WSS] 解码 WUP 响应失败: ", s.error().message));
        return;
      }
      const auto id = pkt.RequestID;
      resolveRequest(id, rpcResult{std::move(pkt), std::nullopt});
      return;
    }
    case huya::WSSCmdHeartBeatAck:
    case huya::WSSCmdHeartBeatRsp:
      return;
    case huya::WSSCmdVerifyCookieRsp:
    case huya::WSSCmdRegisterGroupRsp:
    case huya::WSSCmdUpdateUserExpsRsp:
    case huya::WSSCmdUpdateUserInfoRsp:
      logf(wsstext::Cat("[WSS] 收到控制响应 cmd=", cmd->CmdType, " data=", cmd->Data.size(), "B"));
      return;
    default:
      logf(wsstext::Cat("[WSS] 收到 cmd=", cmd->CmdType, " data=", cmd->Data.size(),
                        "B requestID=", cmd->RequestID));
  }
}

asio::awaitable<void> WSSSession::heartbeatLoop() {
  // Runs on the strand, like closeTransport, so a close either finds the
  // timer waiting (and cancels it) or is seen before the next wait.
  for (;;) {
    if (isClosed()) co_return;
    heartbeat_.expires_after(kWSSHeartbeatInterval);
    co_await heartbeat_.async_wait(kTuple);  // cancelled when the session ends
    if (isClosed()) co_return;
    auto ctx = Context::WithTimeout(Context::Background(), kWSSHeartbeatWriteLimit);
    (void)co_await sendHeartbeat(ctx);  // a dead connection is the read loop's to find
    ctx->Cancel();
  }
}

// ---- calls ----

ContextPtr WSSSession::withTimeout(const ContextPtr& ctx) const {
  if (ctx->Deadline() || settings_.callTimeout <= std::chrono::milliseconds::zero()) return ctx;
  return Context::WithTimeout(ctx, settings_.callTimeout);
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
  struct Release {
    ContextPtr child;
    ~Release() {
      if (child) child->Cancel();
    }
  } release{eff != ctx ? eff : nullptr};

  auto payload = huya::EncodeWSSCommand(huya::WSSCmdWupReq, taf::ByteView(*body), trace);
  if (!payload) co_return std::unexpected(payload.error());

  auto slot = std::make_shared<Slot>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(pendingMu_);
    pending_[requestID] = slot;
  }
  if (settings_.logger) {
    logf(wsstext::Cat("[WSS] WUP ", svc, ".", fn, " requestID=", requestID, " body=", body->size(),
                      "B"));
  }
  // An end that came before the registration above found nothing to fail.
  if (isClosed()) {
    removePending(requestID, slot);
    co_return std::unexpected(closeErr_.value_or(Error(std::string(kWSSClosed))));
  }

  // One wait for whichever comes first: the answer, a failed write, the end
  // of the effective context (through this registration) or the end of the
  // session (failPending). The write itself is not awaited: a call only needs
  // to hear about it when it fails.
  const auto ticket = nextTicket_.fetch_add(1, std::memory_order_relaxed);
  auto wake = onContextEnd(eff, slot, ticket);
  WriteJob job{std::move(*payload), eff, slot, false, ticket};
  enqueueWrite(std::move(job));

  auto [ec, result] = co_await slot->async_receive(kTuple);
  if (!ec && result.resp) co_return std::move(*result.resp);
  removePending(requestID, slot);
  if (!ec && result.err) co_return std::unexpected(std::move(*result.err));
  co_return std::unexpected(closeErr_.value_or(Error(std::string(kWSSClosed))));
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
    if (!*found) co_return Fail(wsstext::Cat(service, ".", method, " 响应缺少 tRsp/tResp"));
  }
  co_return pkt;
}

// ---- writing ----

asio::awaitable<Status> WSSSession::writePayload(ContextPtr ctx, const taf::ByteBuffer& payload) {
  auto done = std::make_shared<Slot>(co_await asio::this_coro::executor, 1);
  const auto ticket = nextTicket_.fetch_add(1, std::memory_order_relaxed);
  auto wake = onContextEnd(ctx, done, ticket);
  WriteJob job{payload, ctx, done, true, ticket};
  enqueueWrite(std::move(job));
  auto [ec, result] = co_await done->async_receive(kTuple);
  if (ec) co_return std::unexpected(closeErr_.value_or(Error(std::string(kWSSClosed))));
  if (result.err) co_return std::unexpected(std::move(*result.err));
  co_return Ok();
}

Context::Registration WSSSession::onContextEnd(const ContextPtr& ctx,
                                               const std::shared_ptr<Slot>& done,
                                               std::uint64_t ticket) {
  // The registration is dropped before the waiting coroutine returns, and that
  // coroutine keeps the session and the context alive, so both raw pointers
  // are valid whenever this runs.
  return ctx->OnDone([this, c = ctx.get(), done, ticket] {
    Error err = c->Err().value_or(Error(ErrorCode::kCanceled, kContextCanceled));
    // Sent from the waiter's own executor: the end may come from a foreign
    // thread (the deadline timer, a canceller).
    asio::post(done->get_executor(), [done, err] {
      done->try_send(boost::system::error_code{}, rpcResult{std::nullopt, err});
    });
    asio::post(strand_, [self = shared_from_this(), ticket, err] {
      if (self->writing_ && self->writingTicket_ == ticket) {
        self->closeWithError(Error(wsstext::Cat("wss write: ", err.message)));
      }
    });
  });
}

void WSSSession::enqueueWrite(WriteJob job) {
  asio::dispatch(strand_, [self = shared_from_this(), job = std::move(job)]() mutable {
    self->writeQueue_.push_back(std::move(job));
    if (!self->writing_) self->writeNext();
  });
}

void WSSSession::writeNext() {
  while (!writeQueue_.empty()) {
    WriteJob& job = writeQueue_.front();
    std::optional<Error> err;
    if (isClosed()) {
      err = closeErr_.value_or(Error(std::string(kWSSClosed)));
    } else {
      err = job.ctx->Err();  // its caller has gone already; nothing is sent
    }
    if (!err) {
      writing_ = true;
      writingTicket_ = job.ticket;
      // deque elements stay put while others are added, so the buffer
      // outlives the write.
      conn_.async_write(asio::buffer(job.payload),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->onWritten(ec);
                        });
      return;
    }
    job.done->try_send(boost::system::error_code{}, rpcResult{std::nullopt, std::move(*err)});
    writeQueue_.pop_front();
  }
}

void WSSSession::onWritten(const boost::system::error_code& ec) {
  WriteJob job = std::move(writeQueue_.front());
  writeQueue_.pop_front();
  writing_ = false;
  if (ec) {
    Error err = [&] {
      if (auto e = job.ctx->Err()) return *e;
      // A write cut short by the end of the session reports why it ended.
      if (isClosed()) return closeErr_.value_or(Error(std::string(kWSSClosed)));
      return Error(wsstext::Cat("wss write: ", ec.message()));
    }();
    job.done->try_send(boost::system::error_code{}, rpcResult{std::nullopt, std::move(err)});
  } else if (job.reportSuccess) {
    job.done->try_send(boost::system::error_code{}, rpcResult{});
  }
  writeNext();
}

// ---- matching and ending ----

void WSSSession::resolveRequest(std::int32_t requestID, rpcResult result) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(pendingMu_);
    auto it = pending_.find(requestID);
    if (it != pending_.end()) {
      slot = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (!slot) {
    logf(wsstext::Cat("[WSS] 未匹配响应 requestID=", requestID));
    return;
  }
  // One slot, one result: never blocks the read loop.
  slot->try_send(boost::system::error_code{}, std::move(result));
}

void WSSSession::removePending(std::int32_t requestID, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(pendingMu_);
  auto it = pending_.find(requestID);
  // A later call that reused the id owns the entry now; leave it alone.
  if (it != pending_.end() && it->second == slot) pending_.erase(it);
}

std::size_t WSSSession::pendingCount() const {
  std::lock_guard lock(pendingMu_);
  return pending_.size();
}

void WSSSession::failPending(const Error& err) {
  std::map<std::int32_t, std::shared_ptr<Slot>> taken;
  {
    std::lock_guard lock(pendingMu_);
    taken.swap(pending_);
  }
  for (auto& [id, slot] : taken)
    slot->try_send(boost::system::error_code{}, rpcResult{std::nullopt, err});
}

Status WSSSession::Close() {
  if (closeOnce_.exchange(true)) return Ok();
  closed_->Cancel();
  asio::post(strand_, [self = shared_from_this()] { self->closeTransport(); });
  failPending(Error(std::string(kWSSClosed)));
  return Ok();
}

void WSSSession::closeWithError(Error err) {
  if (closeOnce_.exchange(true)) return;
  closeErr_ = err;  // before closed_ is raised, so a call woken by it sees the reason
  closed_->Cancel();
  asio::post(strand_, [self = shared_from_this()] { self->closeTransport(); });
  failPending(err);
}

void WSSSession::closeTransport() {
  heartbeat_.cancel();
  beast::error_code ignored;
  auto& sock = beast::get_lowest_layer(conn_).socket();
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

}  // namespace quillot::transport
