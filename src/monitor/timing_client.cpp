#include "monitor/timing_client.hpp"

namespace quillot::monitor {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

template <class Resp>
CallTiming timed(Clock::time_point sentAt, const transport::Reply<Resp>& reply) {
  CallTiming t{sentAt, Clock::now() - sentAt, 0, {}};
  if (reply.resp) {
    t.status = reply.resp->Status;
    t.msg = reply.resp->Msg;
  }
  return t;
}

}  // namespace

std::optional<CallTiming> TimingClient::Last(std::int64_t uid) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(uid);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

void TimingClient::record(std::int64_t uid, CallTiming t) {
  std::lock_guard lock(mu_);
  last_[uid] = std::move(t);
}

asio::awaitable<transport::Reply<huya::GetUserScoreResp>> TimingClient::QueryUserScore(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) {
  co_return co_await inner_->QueryUserScore(std::move(ctx), uid, cookie, sid);
}

asio::awaitable<transport::Reply<huya::GetActPrizeListResp>> TimingClient::GetActPrizeList(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) {
  const auto sentAt = Clock::now();
  auto reply = co_await inner_->GetActPrizeList(std::move(ctx), uid, cookie, sid);
  record(uid, timed(sentAt, reply));
  co_return reply;
}

asio::awaitable<transport::Reply<huya::GetUserPrizeRecordsResp>> TimingClient::GetUserPrizeRecords(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) {
  co_return co_await inner_->GetUserPrizeRecords(std::move(ctx), uid, cookie, sid);
}

asio::awaitable<transport::Reply<huya::ScoreExchangePrizeResp>> TimingClient::ScoreExchangePrize(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid, std::int32_t pid) {
  const auto sentAt = Clock::now();
  auto reply = co_await inner_->ScoreExchangePrize(std::move(ctx), uid, cookie, sid, pid);
  record(uid, timed(sentAt, reply));
  co_return reply;
}

}  // namespace quillot::monitor
