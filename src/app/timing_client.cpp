/*
 * Wraps an inner client so that each prize-list and exchange call is timed and kept per account,
 * while score and record queries pass straight through. The recorded timings sit in a map keyed by
 * uid under a mutex, since calls for several accounts may finish on different threads. Take drains
 * one account's timings, and AttemptsOf then merges them with that account's loop result into
 * Attempt rows whose send times count from the start of the loops.
 */
#include "app/timing_client.hpp"

namespace quillot::app {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the clock when called, so it must be called right after the reply arrives; the reply's
// message is bounded and its error text kept, and both are filled when the reply carries both.
template <class Resp>
CallTiming timed(const char* action, Clock::time_point sentAt,
                 const transport::Reply<Resp>& reply) {
  CallTiming t;
  t.action = action;
  t.sentAt = sentAt;
  t.roundTrip = Clock::now() - sentAt;
  if (reply.resp) {
    t.status = reply.resp->Status;
    t.msg = BoundMessage(reply.resp->Msg);
  }
  if (reply.err) t.error = reply.err->message;
  return t;
}

// Converts to fractional milliseconds before rounding, so 1500 microseconds becomes 1.5 and not 1.
double millisBetween(Clock::duration d) {
  return RoundMillis(std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

std::vector<Attempt> AttemptsOf(const sniper::Result& r, std::vector<CallTiming> calls,
                                Clock::time_point loopsBegin) {
  // The prize id is reinterpreted through 32 unsigned bits, so ids above the int32 range come out
  // negative; with no prize it is 0.
  const std::int32_t matched =
      r.Prize ? static_cast<std::int32_t>(static_cast<std::uint32_t>(r.Prize->ID)) : 0;
  std::vector<Attempt> out;
  // With no timings recorded there is still one row, built from the result alone, with no status
  // or times.
  if (calls.empty()) {
    Attempt a;
    a.Loop = r.Loop;
    a.UID = r.UID;
    a.Action = r.Action;
    a.PID = r.PID != 0 ? r.PID : matched;
    a.Error = r.Error;
    out.push_back(std::move(a));
    return out;
  }
  out.reserve(calls.size());
  for (auto& c : calls) {
    Attempt a;
    a.Loop = r.Loop;
    a.UID = r.UID;
    a.Action = c.action;
    // Only an exchange row carries the pid it asked for; list rows show the matched prize.
    a.PID = c.action == std::string_view(kCallExchange) ? c.pid : matched;
    a.Status = c.status;
    a.Msg = std::move(c.msg);
    // Relative to loopsBegin, so a call sent before the loops began shows a negative time.
    a.SentAtMs = millisBetween(c.sentAt - loopsBegin);
    a.RttMs = millisBetween(c.roundTrip);
    a.Error = std::move(c.error);
    a.Granted = c.granted;
    out.push_back(std::move(a));
  }
  return out;
}

// Moves the timings out and leaves an empty entry, so a second Take for the same uid returns
// nothing.
std::vector<CallTiming> TimingClient::Take(std::int64_t uid) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(uid);
  if (it == calls_.end()) return {};
  auto out = std::move(it->second);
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
  // Taken before the await, so the round trip includes any wait for the executor as well as the
  // network.
  const auto sentAt = Clock::now();
  auto reply = co_await inner_->ScoreExchangePrize(std::move(ctx), uid, cookie, sid, pid);
  auto t = timed(kCallExchange, sentAt, reply);
  t.pid = pid;
  // Granted only when a response came back and it reports success.
  t.granted = reply.resp && reply.resp->Success();
  record(uid, std::move(t));
  co_return reply;
}

}  // namespace quillot::app
