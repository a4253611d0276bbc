// The opening sequence the service needs before it answers activity requests.
// Control commands are written without waiting for their answers (the read
// loop only logs those); each step finishes before the next starts.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/text.hpp"
#include "huya/constants.hpp"
#include "huya/cookie.hpp"
#include "huya/wss_command.hpp"
#include "huya/wss_records.hpp"
#include "transport/wss_session.hpp"

namespace quillot::transport {

namespace asio = boost::asio;

// Steps run strictly in order, and any failure ends the sequence with its error, except the
// configuration call. The group registration goes out both first and again after the user-exps
// update, and the final heartbeat's status is the result.
asio::awaitable<Status> WSSSession::initialize(ContextPtr ctx) {
  if (auto s = co_await sendRegisterGroup(ctx); !s) co_return s;
  if (auto s = co_await callWSLaunch(ctx); !s) co_return s;
  if (auto s = co_await sendVerifyCookie(ctx); !s) co_return s;
  // The service works without its configuration answer; do not fail on it.
  if (auto s = co_await callGetConfig(ctx); !s) {
    logf(Cat("[WSS] getConfig 失败但继续: ", s.error().message));
  }
  if (auto s = co_await sendUpdateUserExps(ctx); !s) co_return s;
  if (auto s = co_await sendRegisterGroup(ctx); !s) co_return s;
  co_return co_await sendHeartbeat(ctx);
}

asio::awaitable<Status> WSSSession::sendRegisterGroup(ContextPtr ctx) {
  huya::wsRegisterGroupReq req;
  req.GroupIDs = {"live:0"};
  auto payload = huya::encodeWSSStructCommand(huya::WSSCmdRegisterGroupReq, &req);
  // An encoding failure returns before anything is written.
  if (!payload) co_return std::unexpected(payload.error());
  co_return co_await writePayload(ctx, *payload);
}

asio::awaitable<Status> WSSSession::callWSLaunch(ContextPtr ctx) {
  huya::wsLaunchReq req;
  req.UID = uid_;
  req.GUID = guid_;
  req.UA = std::string(huya::kWSSClientUA);
  // The launch is the one call outside the request counter, and carries no trace.
  constexpr std::int32_t kLaunchRequestID = -1;
  constexpr std::string_view kNoTrace;
  const auto sent = std::chrono::steady_clock::now();
  auto pkt = co_await callWUPWithRequestIDAndTrace(ctx, huya::kLaunchServant, huya::kFuncWSLaunch,
                                                   req, kLaunchRequestID, kNoTrace);
  if (!pkt) co_return std::unexpected(pkt.error());
  // Only a successful call records the round trip, timed from just before the call to its answer.
  openingRoundTrip_ = std::chrono::steady_clock::now() - sent;
  huya::wsLaunchResp resp;
  // ReadStruct separates a decode error from a missing response struct, which is reported below as
  // a protocol error.
  auto found = pkt->ReadStruct(huya::kResponseKey, resp);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return Fail(ErrorCode::kProtocol, "wsLaunch 响应缺少 tRsp");
  // launchGUID_ feeds the cookie check and the configuration call that follow.
  launchGUID_ = resp.GUID;
  launchIP_ = resp.ClientIP;
  logf(Cat("[WSS] wsLaunch guid=", launchGUID_, " ip=", launchIP_));
  co_return Ok();
}

asio::awaitable<Status> WSSSession::sendVerifyCookie(ContextPtr ctx) {
  huya::wsVerifyCookieReq req;
  req.UID = uid_;
  req.UA = std::string(huya::kWSSClientUA);
  req.Cookie = huya::NormalizeWSSCookie(cookie_);
  // If the launch answer carried no GUID, the cookie's guid is used instead.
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
  // Unlike the cookie check, this sends launchGUID_ as is, even when it is empty, along with the
  // raw cookie.
  req.GUID = launchGUID_;
  req.Cookie = cookie_;
  auto pkt = co_await callWUP(ctx, huya::kConfigServant, huya::kFuncGetConfig, req);
  if (!pkt) co_return std::unexpected(pkt.error());
  // The answer is not read; only a failed call counts as an error.
  co_return Ok();
}

asio::awaitable<Status> WSSSession::sendUpdateUserExps(ContextPtr ctx) {
  huya::wsUpdateUserExpsReq req;
  auto payload = huya::encodeWSSStructCommand(huya::WSSCmdUpdateUserExpsReq, &req);
  if (!payload) co_return std::unexpected(payload.error());
  co_return co_await writePayload(ctx, *payload);
}

asio::awaitable<Status> WSSSession::sendHeartbeat(ContextPtr ctx) {
  // The heartbeat carries an empty body and an empty trace.
  auto payload = huya::EncodeWSSCommand(huya::WSSCmdHeartBeatReq, taf::ByteView{}, "");
  if (!payload) co_return std::unexpected(payload.error());
  co_return co_await writePayload(ctx, *payload);
}

}  // namespace quillot::transport
