/*
 * Wraps another activity client. Score and record queries pass straight through. Prize-list and
 * exchange calls are timed from just before the inner call until it returns, and each timing is
 * filed under its uid with the mutex held. Take hands over an account's list and empties it, so
 * each attempt's calls are reported once.
 */
#include "monitor/timing_client.hpp"

namespace quillot::monitor {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

template <class Resp>
CallTiming timed(const char* action, Clock::time_point sentAt,
                 const transport::Reply<Resp>& reply) {
  CallTiming t;
  t.action = action;
  t.sentAt = sentAt;
  // The round trip is taken once the reply is back, so it covers all the time spent awaiting the
  // inner call.
  t.roundTrip = Clock::now() - sentAt;
  if (reply.resp) {
    t.status = reply.resp->Status;
    t.msg = reply.resp->Msg;
  }
  if (reply.err) t.error = reply.err->message;
  return t;
}

}  // namespace

std::vector<CallTiming> TimingClient::Take(std::int64_t uid) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(uid);
  // An account with no timed calls gets an empty list, and no entry is created for it.
  if (it == calls_.end()) return {};
  auto out = std::move(it->second);
  // The moved-from vector is cleared so the entry is surely empty before the account's next
  // attempt records into it.
  it->second.clear();
  return out;
}

void TimingClient::record(std::int64_t uid, CallTiming t) {
  std::lock_guard lock(mu_);
  calls_[uid].push_back(std::move(t));
}

asio::awaitable<transport::Reply<huya::GetUserScoreResp>> TimingClient::QueryUserScore(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) {
  co_return co_await inner_->QueryUserScore(std::move(ctx), uid, cookie, sid);
}

asio::awaitable<transport::Reply<huya::GetActPrizeListResp>> TimingClient::GetActPrizeList(
    ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) {
  const auto sentAt = Clock::now();
  auto reply = co_await inner_->GetActPrizeList(std::move(ctx), uid, cookie, sid);
  record(uid, timed(kCallList, sentAt, reply));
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
  auto t = timed(kCallExchange, sentAt, reply);
  t.pid = pid;
  // granted is false both when no response came and when the response was not a success.
  t.granted = reply.resp && reply.resp->Success();
  record(uid, std::move(t));
  co_return reply;
}

}  // namespace quillot::monitor
