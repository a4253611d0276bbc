/*
 * Caches one WSSSession per uid, keyed by its decimal string, in sessions_ under mu_. session()
 * returns the cached open session, or else takes that account's one-permit dialMu and opens a new
 * one. It checks the cache again after getting the permit and once more after the dial.
 * closeCount_ tells a dial whether Close ran in the meantime, in which case the new session is
 * closed instead of cached. The four operations go through call(), which gets the session, fills
 * in the request's User and makes the RPC on the activity servant.
 */
#include "transport/wss_client.hpp"

#include "async/for_each_bounded.hpp"
#include "core/text.hpp"
#include "huya/constants.hpp"
#include "huya/cookie.hpp"
#include "transport/endpoints.hpp"

namespace quillot::transport {

namespace asio = boost::asio;

WSSClient::WSSClient(Options options)
    : options_(std::make_shared<const Options>(WithDefaults(std::move(options)))) {}

WSSClient::~WSSClient() {
  (void)Close();
}

std::shared_ptr<WSSClient> NewWSSClient(quillot::transport::Logger logger) {
  WSSClientOptions options;
  options.logger = std::move(logger);
  return std::make_shared<WSSClient>(std::move(options));
}

std::shared_ptr<WSSClient> NewWSSClient(WSSClientOptions options) {
  return std::make_shared<WSSClient>(std::move(options));
}

void WSSClient::logf(const std::string& line) const {
  if (options_->logger) options_->logger(line);
}

huya::ActivityUserID WSSClient::buildUser(std::int64_t uid, std::string_view cookie) {
  // Built from the uid, the normalized cookie and the WSS user agent. GUID, Token and DeviceInfo
  // are then cleared, so requests carry none of them.
  auto user = huya::NewActivityUserID(uid, huya::NormalizeCookie(cookie), huya::kWSSClientUA);
  user.GUID.clear();
  user.Token.clear();
  user.DeviceInfo.clear();
  return user;
}

std::size_t WSSClient::cachedSessions() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // An entry stays in the map with a null session after a failed dial, so this count can be lower
  // than sessions_.size().
  for (const auto& [key, e] : sessions_) n += e.session != nullptr;
  return n;
}

std::vector<std::chrono::nanoseconds> WSSClient::PathRoundTrips() const {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::nanoseconds> out;
  for (const auto& [key, e] : sessions_)
    if (e.session && !e.session->isClosed() && e.session->openingRoundTrip().count() > 0)
      out.push_back(e.session->openingRoundTrip());
  return out;
}

Status WSSClient::Close() {
  std::unordered_map<std::string, Entry> taken;
  {
    std::lock_guard lock(mu_);
    // The map is taken out under the lock and the sessions are closed outside it, so mu_ is not
    // held while they close.
    taken.swap(sessions_);
    ++closeCount_;  // dials under way now close what they open
  }
  Status first = Ok();
  for (auto& [key, e] : taken) {
    if (!e.session) continue;
    // Every session is closed even after one fails; only the first error is returned.
    if (auto st = e.session->Close(); !st && first) first = st;
  }
  return first;
}

asio::awaitable<Result<std::shared_ptr<WSSSession>>> WSSClient::session(ContextPtr ctx,
                                                                        std::int64_t uid,
                                                                        std::string_view cookie) {
  const std::string key = std::to_string(uid);
  std::shared_ptr<AsyncSemaphore> dialMu;
  {
    std::lock_guard lock(mu_);
    // operator[] creates the entry, and its dialMu, on this uid's first use; every later call
    // shares that semaphore.
    auto& e = sessions_[key];
    if (e.session && !e.session->isClosed()) co_return e.session;
    // The copied shared_ptr keeps the semaphore alive even if Close drops the entry while this
    // task waits on it.
    dialMu = e.dialMu;
  }
  // One dial per account at a time; the others wait for it and then use what
  // it opened.
  if (auto s = co_await dialMu->Acquire(ctx); !s) co_return std::unexpected(s.error());
  // The permit is released on every co_return below, so the next waiter for this account can go
  // ahead.
  SemaphorePermit permit(*dialMu);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    // A dial that held the permit before this one may have cached a session already.
    if (it != sessions_.end() && it->second.session && !it->second.session->isClosed())
      co_return it->second.session;
    // If closeCount_ still equals this after the dial, no Close ran. For example, with generation
    // 2, a Close during the dial raises the count to 3, and the new session is closed rather than
    // cached.
    generation = closeCount_;
  }
  auto opened = co_await dialSession(ctx, uid, cookie);
  if (!opened) co_return opened;
  std::shared_ptr<WSSSession> winner;
  {
    std::lock_guard lock(mu_);
    if (closeCount_ == generation) {
      auto& e = sessions_[key];
      // Only a dial that began before a Close, under the entry that Close
      // dropped, can have opened one meanwhile; keep the first.
      if (!e.session || e.session->isClosed()) {
        e.session = *opened;
        co_return opened;
      }
      winner = e.session;
    }
  }
  // The client was closed while this session opened (it must not outlive
  // that), or another dial won.
  (void)(*opened)->Close();
  if (winner) co_return winner;
  // Only Close can bring about this case, so the caller gets the same error a closed session
  // reports.
  co_return std::unexpected(Error(ErrorCode::kTransport, std::string(kWSSClosed)));
}

asio::awaitable<Result<std::shared_ptr<WSSSession>>> WSSClient::dialSession(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie) {
  // The cookie is copied into a string because the returned coroutine may outlive the caller's
  // view.
  return WSSSession::Open(std::move(ctx), options_, uid, std::string(cookie));
}

template <class Resp, class Req>
asio::awaitable<Reply<Resp>> WSSClient::call(ContextPtr ctx, std::int64_t uid,
                                             std::string_view cookie, std::string_view function,
                                             Req req) {
  auto s = co_await session(ctx, uid, cookie);
  if (!s) co_return Reply<Resp>{std::nullopt, s.error()};
  req.User = buildUser(uid, cookie);
  // resp starts as a default Resp so callRPC can decode into it. On failure err is set, and resp
  // is still present.
  Reply<Resp> reply{Resp{}, std::nullopt};
  // The servant is the same for all four operations; only the function name and request type
  // differ.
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
  co_await ForEachBounded(ctx, accounts.size(), kWarmUpParallel,
                          [&](std::size_t i) -> asio::awaitable<void> {
                            const auto& [uid, cookie] = accounts[i];
                            // Each account goes through session(), so a warmed session is the one
                            // later calls reuse. A failure is only logged and does not stop the
                            // other accounts.
                            auto s = co_await session(ctx, uid, cookie);
                            if (!s) logf(Cat("[WSS] 预热失败 uid=", uid, ": ", s.error().message));
                          });
}

}  // namespace quillot::transport
