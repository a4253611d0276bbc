// A scripted ActivityClient for unit tests: answers come from per-test
// functions, calls can be held up (honouring the call's context), and every
// call is recorded along with how many were in flight at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/sleep.hpp"
#include "transport/activity_client.hpp"

namespace quillot::testing {

// One entry per client call, stored by run as soon as the call starts and before any cancellation
// check or delay, so calls cut by their context still show up here; pid stays 0 for every op but
// "exchange", and at is the moment run began, not when the answer came.
struct RecordedCall {
  std::string op;  // "score", "list", "records", "exchange"
  std::int64_t uid = 0;
  std::int32_t sid = 0;
  std::int32_t pid = 0;
  std::string cookie;
  std::chrono::steady_clock::time_point at;
};

// Ok and Err each fill exactly one side of the Reply; Err always uses ErrorCode::kTransport, which
// is the code the sniper tests expect on a list_error or exchange_error built from it.
template <class T>
transport::Reply<T> Ok(T resp) {
  return {std::move(resp), std::nullopt};
}
template <class T>
transport::Reply<T> Err(std::string text) {
  return {std::nullopt, Error(ErrorCode::kTransport, std::move(text))};
}

// Sets only ID and Name, so every other prize field keeps its default value.
inline huya::PrizeInfo Prize(std::int64_t id, std::string name) {
  huya::PrizeInfo p;
  p.ID = id;
  p.Name = std::move(name);
  return p;
}

// Status 200 on every list built here; tests that need a failed list use Err instead.
inline huya::GetActPrizeListResp PrizeList(std::vector<huya::PrizeInfo> prizes) {
  huya::GetActPrizeListResp r;
  r.Status = 200;
  r.Prizes = std::move(prizes);
  return r;
}

// Tests pick status and message together, e.g. (200, "兑换成功") for a grant and (1003, "奖品已兑完") for a
// refusal.
inline huya::ScoreExchangePrizeResp ExchangeResp(std::int32_t status, std::string msg) {
  huya::ScoreExchangePrizeResp r;
  r.Status = status;
  r.Msg = std::move(msg);
  return r;
}

// Each override packs its arguments into a RecordedCall and a lambda over the matching
// std::function, then hands both to run. A function the test left empty throws
// std::bad_function_call once a call reaches its answer, so a test must set every function its run
// gets to.
class ScriptedClient : public transport::ActivityClient {
 public:
  std::function<transport::Reply<huya::GetUserScoreResp>(std::int64_t uid)> score;
  std::function<transport::Reply<huya::GetActPrizeListResp>(std::int64_t uid)> list;
  std::function<transport::Reply<huya::GetUserPrizeRecordsResp>(std::int64_t uid)> records;
  std::function<transport::Reply<huya::ScoreExchangePrizeResp>(std::int64_t uid, std::int32_t pid)>
      exchange;
  // How long a call of this uid is held before it answers (0: at once).
  std::function<std::chrono::milliseconds(std::int64_t uid)> delay;
  // The same per call ("list", "exchange", …); it wins over delay when set.
  std::function<std::chrono::milliseconds(std::string_view op, std::int64_t uid)> delayCall;
  // false: a held call sits out its delay even when its context ends, like a
  // transport that notices cancellation late.
  bool honourCancel = true;

  boost::asio::awaitable<transport::Reply<huya::GetUserScoreResp>> QueryUserScore(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) override {
    RecordedCall call{"score", uid, sid, 0, std::string(cookie), {}};
    // The lambda captures uid by reference; it is only called inside the awaited run, while this
    // coroutine frame still holds uid.
    auto answer = [&] { return score(uid); };
    co_return co_await run<huya::GetUserScoreResp>(ctx, std::move(call), answer);
  }
  boost::asio::awaitable<transport::Reply<huya::GetActPrizeListResp>> GetActPrizeList(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) override {
    RecordedCall call{"list", uid, sid, 0, std::string(cookie), {}};
    auto answer = [&] { return list(uid); };
    co_return co_await run<huya::GetActPrizeListResp>(ctx, std::move(call), answer);
  }
  boost::asio::awaitable<transport::Reply<huya::GetUserPrizeRecordsResp>> GetUserPrizeRecords(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid) override {
    RecordedCall call{"records", uid, sid, 0, std::string(cookie), {}};
    auto answer = [&] { return records(uid); };
    co_return co_await run<huya::GetUserPrizeRecordsResp>(ctx, std::move(call), answer);
  }
  boost::asio::awaitable<transport::Reply<huya::ScoreExchangePrizeResp>> ScoreExchangePrize(
      ContextPtr ctx, std::int64_t uid, std::string_view cookie, std::int32_t sid,
      std::int32_t pid) override {
    RecordedCall call{"exchange", uid, sid, pid, std::string(cookie), {}};
    auto answer = [&] { return exchange(uid, pid); };
    co_return co_await run<huya::ScoreExchangePrizeResp>(ctx, std::move(call), answer);
  }

  // Returns a copy taken under mu_, so a test thread can read it while runtime threads keep
  // appending.
  std::vector<RecordedCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Filters the copy from Calls, keeping the order in which the calls started.
  std::vector<RecordedCall> CallsOf(std::string_view op) const {
    std::vector<RecordedCall> out;
    for (auto& c : Calls())
      if (c.op == op) out.push_back(c);
    return out;
  }
  // The peak since construction, never reset, which is why the concurrency test builds a fresh
  // client for each limit.
  int MaxInFlight() const { return maxInFlight_.load(); }

 private:
  template <class T, class F>
  boost::asio::awaitable<transport::Reply<T>> run(ContextPtr ctx, RecordedCall call, F answer) {
    call.at = std::chrono::steady_clock::now();
    const auto uid = call.uid;
    const std::string op = call.op;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    // Raises maxInFlight_ to now only when now is larger; a failed compare_exchange_weak reloads
    // seen, so the loop ends once seen is at least now or the store succeeds. Two racing calls
    // with now 2 and 3 leave the peak at 3 whichever runs first.
    const int now = ++inFlight_;
    int seen = maxInFlight_.load();
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    // The destructor runs on every exit from the coroutine, including the early co_returns below,
    // so a cut call stops counting as in flight.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{inFlight_};

    if (ctx->Done()) co_return transport::Reply<T>{std::nullopt, ctx->Err()};
    // delayCall wins when set, then delay; with neither, the hold is zero and the call answers at
    // once.
    const auto hold = delayCall ? delayCall(op, uid)
                      : delay   ? delay(uid)
                                : std::chrono::milliseconds(0);
    if (hold > std::chrono::milliseconds(0)) {
      if (honourCancel) {
        co_await SleepFor(ctx, hold);
      } else {
        // This path ignores ctx; as_tuple keeps a timer error from being thrown.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, hold);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      }
      // Checked again after the hold, so a call whose context ended meanwhile reports ctx->Err()
      // even when honourCancel is false.
      if (ctx->Done()) co_return transport::Reply<T>{std::nullopt, ctx->Err()};
    }
    co_return answer();
  }

  // Guards calls_ only; the two counters are atomics and are never touched under it.
  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
};

// Polls cond every 5 ms for at most `limit`; true once it holds.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The call after the loop gives cond one last look, so a condition that turns true right at the
  // deadline still counts; each poll blocks the calling thread for 5 ms.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace quillot::testing
