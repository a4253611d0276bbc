#include "transport/wss_client.hpp"

#include "huya/constants.hpp"
#include "huya/cookie.hpp"
#include "transport/endpoints.hpp"
#include "transport/wss_text.hpp"

namespace quillot::transport {

namespace asio = boost::asio;

WSSClient::WSSClient(quillot::transport::Logger logger)
    : Host(kDefaultWSSHost),
      Origin(kPageOrigin),
      UserAgent(kWSSUserAgent),
      Logger(std::move(logger)) {}

WSSClient::~WSSClient() {
  (void)Close();
}

std::shared_ptr<WSSClient> NewWSSClient(quillot::transport::Logger logger) {
  return std::make_shared<WSSClient>(std::move(logger));
}

void WSSClient::logf(const std::string& line) const {
  if (Logger) Logger(line);
}

huya::ActivityUserID WSSClient::buildUser(std::int64_t uid, std::string_view cookie) {
  auto user = huya::NewActivityUserID(uid, huya::NormalizeCookie(cookie), huya::kWSSClientUA);
  user.GUID.clear();
  user.Token.clear();
  user.DeviceInfo.clear();
  return user;
}

std::size_t WSSClient::cachedSessions() const {
  std::lock_guard lock(sessionsMu_);
  return sessions_.size();
}

Status WSSClient::Close() {
  std::unordered_map<std::string, std::shared_ptr<WSSSession>> taken;
  {
    std::lock_guard lock(sessionsMu_);
    taken.swap(sessions_);
  }
  Status first = Ok();
  for (auto& [key, s] : taken) {
    if (auto st = s->Close(); !st && first) first = st;
  }
  return first;
}

asio::awaitable<Result<std::shared_ptr<WSSSession>>> WSSClient::session(ContextPtr ctx,
                                                                        std::int64_t uid,
                                                                        std::string_view cookie) {
  const std::string key = std::to_string(uid);
  auto lookup = [&]() -> std::shared_ptr<WSSSession> {
    std::lock_guard lock(sessionsMu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end() && !it->second->isClosed()) return it->second;
    return nullptr;
  };
  if (auto open = lookup()) co_return open;

  if (auto s = co_await mu_.Acquire(ctx); !s) co_return std::unexpected(s.error());
  SemaphorePermit permit(mu_);
  // Another task may have opened it while this one waited.
  if (auto open = lookup()) co_return open;
  auto opened = co_await dialSession(ctx, uid, cookie);
  if (!opened) co_return opened;
  {
    std::lock_guard lock(sessionsMu_);
    sessions_[key] = *opened;
  }
  co_return opened;
}

asio::awaitable<Result<std::shared_ptr<WSSSession>>> WSSClient::dialSession(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie) {
  WSSSessionSettings settings{Host, Origin, UserAgent, Logger, CallTimeout};
  return WSSSession::Open(std::move(ctx), std::move(settings), uid, std::string(cookie));
}

template <class Resp, class Req>
asio::awaitable<Reply<Resp>> WSSClient::call(ContextPtr ctx, std::int64_t uid,
                                             std::string_view cookie, std::string_view function,
                                             Req req) {
  auto s = co_await session(ctx, uid, cookie);
  if (!s) co_return Reply<Resp>{std::nullopt, s.error()};
  req.User = buildUser(uid, cookie);
  Reply<Resp> reply{Resp{}, std::nullopt};
  auto pkt = co_await (*s)->callRPC(ctx, huya::kActivityServant, function, req, &*reply.resp);
  if (!pkt) reply.err = pkt.error();
  co_return reply;
}

asio::awaitable<Reply<huya::GetUserScoreResp>> WSSClient::QueryUserScore(ContextPtr ctx,
                                                                         std::int64_t uid,
                                                                         std::string_view cookie,
                                                                         std::int32_t sid) {
  huya::GetUserScoreReq req;
  req.SID = sid;
  return call<huya::GetUserScoreResp>(std::move(ctx), uid, cookie, huya::kFuncGetUserScore,
                                      std::move(req));
}

asio::awaitable<Reply<huya::GetActPrizeListResp>> WSSClient::GetActPrizeList(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) {
  huya::GetActPrizeListReq req;
  req.SID = sid;
  return call<huya::GetActPrizeListResp>(std::move(ctx), uid, cookie, huya::kFuncGetActPrizeList,
                                         std::move(req));
}

asio::awaitable<Reply<huya::GetUserPrizeRecordsResp>> WSSClient::GetUserPrizeRecords(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) {
  huya::GetUserPrizeRecordsReq req;
  req.SID = sid;
  return call<huya::GetUserPrizeRecordsResp>(std::move(ctx), uid, cookie,
                                             huya::kFuncGetUserPrizeRecords, std::move(req));
}

asio::awaitable<Reply<huya::ScoreExchangePrizeResp>> WSSClient::ScoreExchangePrize(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid, std::int32_t pid) {
  huya::ScoreExchangePrizeReq req;
  req.SID = sid;
  req.PID = pid;
  req.IsRole = 1;
  return call<huya::ScoreExchangePrizeResp>(std::move(ctx), uid, cookie,
                                            huya::kFuncScoreExchangePrize, std::move(req));
}

asio::awaitable<void> WSSClient::WarmUp(
    ContextPtr ctx, const std::vector<std::pair<std::int64_t, std::string>>& accounts,
    std::size_t /*connections: one session per account, whatever the run's concurrency*/) {
  for (const auto& [uid, cookie] : accounts) {
    if (ctx->Done()) co_return;
    auto s = co_await session(ctx, uid, cookie);
    if (!s) logf(wsstext::Cat("[WSS] 预热失败 uid=", uid, ": ", s.error().message));
  }
}

}  // namespace quillot::transport
