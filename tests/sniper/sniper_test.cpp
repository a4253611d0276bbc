/*
 * Tests the sniper's Runner and matchPrize against ScriptedClient, covering result actions, loop
 * numbering and pauses, defaults for non-positive settings, the concurrency bound,
 * stop-after-success, cancellation at each stage, per-call OnCall reports and keeping cookies out
 * of results. Each RunnerTest builds a fresh Runner over the fixture's shared client and blocks on
 * Runner::Run on a two-thread Runtime, gathering emitted Results in a mutex-guarded Collector.
 * Client behaviour is scripted per test by setting its answer and delay functions first, and
 * timing checks compare the timestamps the client records at each call's start. Cancellation comes
 * from a separate jthread that uses Eventually to wait for a visible point in the run.
 */
#include "sniper/sniper.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "async/runtime.hpp"
#include "scripted_client.hpp"

namespace quillot::sniper {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ScriptedClient;

// Every account's cookie carries this marker; the last test looks for it in what the client
// receives and in result errors.
constexpr const char* kCanary = "CANARY-COOKIE-7f3a";

// UIDs run 1001 to 1000+n, and each cookie repeats its uid before the marker; n of 0 gives an
// empty list.
std::vector<Account> Accounts(int n) {
  std::vector<Account> out;
  for (int i = 1; i <= n; ++i)
    out.push_back({1000 + i, "yyuid=" + std::to_string(1000 + i) + "; secret=" + kCanary});
  return out;
}

// The error text of a result, "" when none.
std::string ErrorOf(const Result& r) {
  return r.Err ? r.Err->message : std::string();
}

// Collects results from concurrent tasks.
struct Collector {
  std::mutex mu;
  std::vector<Result> results;
  // The lambda keeps a raw this, so the Collector must outlive the run; the lock is needed because
  // results are emitted from the runtime's two threads.
  EmitFunc Emit() {
    return [this](const Result& r) {
      std::lock_guard lock(mu);
      results.push_back(r);
    };
  }
  std::vector<Result> Snapshot() {
    std::lock_guard lock(mu);
    return results;
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return results.size();
  }
};

class RunnerTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the run ends and returns its Status. Results go into the
  // fixture's out, so tests that start a second run give it its own Collector to keep the counts
  // apart.
  Status Run(const ContextPtr& ctx, std::vector<Account> accounts, Target target, Config cfg) {
    Runner runner;
    runner.Client = client;
    return BlockOn(rt.executor(),
                   runner.Run(ctx, std::move(accounts), std::move(target), cfg, out.Emit()));
  }

  // Two threads, so account tasks really overlap and the in-flight counts measure true
  // concurrency.
  Runtime rt{2};
  // Shared with each Runner; NeverMoreThanConcurrencyInFlight swaps it before each Run so every
  // limit starts with a fresh in-flight peak.
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  Collector out;
};

// The table expects a nonzero PID to be compared with a prize ID's low 32 bits: target 5 finds
// (1<<32)+5, whose low bits are 5. (1<<31)+1 read as a signed 32-bit value is INT32_MIN+1, yet
// that negative target finds nothing. A PID of 0 falls back to a name substring in list order, so
// "黄鸭" finds 7 before 12889 and 9, and the last check shows the name match is case-sensitive.
TEST(MatchPrize, Table) {
  const std::vector<huya::PrizeInfo> prizes = {
      testing::Prize(7, "小黄鸭礼包"),
      testing::Prize(12889, "大黄鸭"),
      testing::Prize((std::int64_t{1} << 32) + 5, "高位奖品"),
      testing::Prize((std::int64_t{1} << 31) + 1, "负数奖品"),
      testing::Prize(9, "小黄鸭"),
  };
  struct Case {
    Target target;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {{12889, ""}, 12889},
      {{12889, "小黄鸭"}, 12889},  // id wins; the name plays no part
      {{404, "小黄鸭"}, std::nullopt},
      {{5, ""}, (std::int64_t{1} << 32) + 5},  // low 32 bits
      // A negative target matches nothing, even a prize whose low bits equal it.
      {{std::numeric_limits<std::int32_t>::min() + 1, ""}, std::nullopt},
      {{0, "黄鸭"}, 7},  // first in list order
      {{0, "大黄"}, 12889},
      {{0, "HUANG"}, std::nullopt},
      {{0, ""}, std::nullopt},
      {{-7, "小黄鸭"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = matchPrize(prizes, c.target);
    // Set before the assertions so a failing case names its target.
    SCOPED_TRACE(std::to_string(c.target.PID) + " " + c.target.Name);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->ID, *c.want);
    }
  }
  EXPECT_FALSE(matchPrize(std::vector{testing::Prize(1, "duck")}, {0, "Duck"}));
}

// The four accounts map to the four actions: 1001's list fails, 1002's list lacks a "黄鸭" prize,
// 1003's exchange fails in transport, and 1004's exchange is answered with a refusal. The config
// reads as SID 100, one loop, no pause, four at once, stop after success.
TEST_F(RunnerTest, EachActionCarriesWhatItSays) {
  client->list = [](std::int64_t uid) -> transport::Reply<huya::GetActPrizeListResp> {
    if (uid == 1001) return testing::Err<huya::GetActPrizeListResp>("list broke");
    if (uid == 1002) return testing::Ok(testing::PrizeList({testing::Prize(1, "other")}));
    // The match has ID (1<<32)+77, so the exchange must carry 77, which the loop at the end
    // checks.
    return testing::Ok(testing::PrizeList(
        {testing::Prize(1, "other"), testing::Prize((std::int64_t{1} << 32) + 77, "小黄鸭")}));
  };
  client->exchange = [](std::int64_t uid,
                        std::int32_t) -> transport::Reply<huya::ScoreExchangePrizeResp> {
    if (uid == 1003) return testing::Err<huya::ScoreExchangePrizeResp>("exchange broke");
    // Status 1003 is no success, so the stop flag never fires and the run below ends with an ok
    // Status.
    return testing::Ok(testing::ExchangeResp(1003, "奖品已兑完"));
  };
  ASSERT_TRUE(Run(Context::Background(), Accounts(4), {0, "黄鸭"}, {100, 1, 0ms, 4, true}));

  std::map<std::int64_t, Result> byUid;
  // One loop gives one result per account, so keying by UID loses nothing and the size check
  // proves all four reported.
  for (auto& r : out.Snapshot()) byUid[r.UID] = r;
  ASSERT_EQ(byUid.size(), 4u);

  EXPECT_EQ(byUid[1001].Action, "list_error");
  EXPECT_EQ(ErrorOf(byUid[1001]), "list broke");
  EXPECT_FALSE(byUid[1001].Prize);

  EXPECT_EQ(byUid[1002].Action, "not_found");
  EXPECT_FALSE(byUid[1002].Err);

  EXPECT_EQ(byUid[1003].Action, "exchange_error");
  EXPECT_EQ(ErrorOf(byUid[1003]), "exchange broke");
  EXPECT_TRUE(byUid[1003].Err->Is(ErrorCode::kTransport));
  ASSERT_TRUE(byUid[1003].Prize);
  EXPECT_FALSE(byUid[1003].Exchange);

  // A refused exchange is still "exchange": the service's answer decides.
  EXPECT_EQ(byUid[1004].Action, "exchange");
  ASSERT_TRUE(byUid[1004].Exchange);
  EXPECT_EQ(byUid[1004].Exchange->Status, 1003);
  EXPECT_EQ(byUid[1004].Loop, 1);

  // The exchange carries the prize id's low 32 bits, and the SID of the run.
  for (auto& c : client->CallsOf("exchange")) {
    EXPECT_EQ(c.pid, 77);
    EXPECT_EQ(c.sid, 100);
  }
}

// An empty prize list means each account makes only its list call, so calls count loops. A loop
// count of 0 gives one loop, concurrency 0 gives one call at a time, and a negative pause gives
// the default.
TEST_F(RunnerTest, DefaultsApplyToValuesOfZeroOrLess) {
  client->list = [](std::int64_t) { return testing::Ok(testing::PrizeList({})); };
  ASSERT_TRUE(Run(Context::Background(), Accounts(2), {1, ""}, {1, 0, -5ms, 0, false}));
  EXPECT_EQ(out.Size(), 2u);  // one loop
  EXPECT_EQ(client->MaxInFlight(), 1);

  // Two loops: the pause between them is the default 150 ms.
  Collector second;
  Runner runner;
  runner.Client = client;
  // The client still holds the first run's calls, so only calls from index before onward belong to
  // the second run.
  const auto before = client->Calls().size();
  ASSERT_TRUE(BlockOn(rt.executor(), runner.Run(Context::Background(), Accounts(1), {1, ""},
                                                {1, 2, -5ms, 0, false}, second.Emit())));
  auto calls = client->Calls();
  ASSERT_EQ(calls.size(), before + 2);
  // 145 rather than 150 leaves room for timer and clock granularity; both timestamps are taken as
  // each list call starts.
  EXPECT_GE(calls.back().at - calls[before].at, 145ms);
}

TEST_F(RunnerTest, LoopsAreNumberedAndPausedBetween) {
  client->list = [](std::int64_t) { return testing::Ok(testing::PrizeList({})); };
  // Two accounts over three loops with 30 ms pauses and both accounts at once: six list calls and
  // two results per loop number.
  ASSERT_TRUE(Run(Context::Background(), Accounts(2), {1, ""}, {1, 3, 30ms, 2, false}));
  std::map<std::int64_t, int> perLoop;
  for (auto& r : out.Snapshot()) perLoop[r.Loop]++;
  EXPECT_EQ(perLoop, (std::map<std::int64_t, int>{{1, 2}, {2, 2}, {3, 2}}));
  auto calls = client->Calls();
  ASSERT_EQ(calls.size(), 6u);
  // Two pauses lie between the first and the last loop.
  EXPECT_GE(calls.back().at - calls.front().at, 60ms);
}

TEST_F(RunnerTest, NeverMoreThanConcurrencyInFlight) {
  // Each limit gets its own client so MaxInFlight reflects that run alone; the 15 ms hold on every
  // call makes calls overlap long enough to be counted.
  for (std::int64_t limit : {1, 3}) {
    auto c = std::make_shared<ScriptedClient>();
    c->delay = [](std::int64_t) { return 15ms; };
    c->list = [](std::int64_t) {
      return testing::Ok(testing::PrizeList({testing::Prize(1, "x")}));
    };
    c->exchange = [](std::int64_t, std::int32_t) {
      return testing::Ok(testing::ExchangeResp(1004, "积分不足"));
    };
    client = c;
    ASSERT_TRUE(Run(Context::Background(), Accounts(8), {1, ""}, {1, 2, 1ms, limit, false}));
    EXPECT_LE(c->MaxInFlight(), limit);
    // 8 accounts over 2 loops give 16 exchanges; status 1004 is no success, so nothing stops the
    // run early.
    EXPECT_EQ(c->CallsOf("exchange").size(), 16u);
  }
  // client now points at the limit-3 client, so a peak above 1 shows the runner used its extra
  // slots.
  EXPECT_GT(client->MaxInFlight(), 1);  // the bound is reached, not just respected
}

// With one account at a time and 1001 first to be granted, the stop flag ends the run inside loop
// 1. Run then returns kContextCanceled, every result is from loop 1, and only one grant is
// counted.
TEST_F(RunnerTest, StopAfterSuccessEndsTheRun) {
  client->list = [](std::int64_t) {
    return testing::Ok(testing::PrizeList({testing::Prize(5, "x")}));
  };
  client->exchange = [](std::int64_t uid, std::int32_t) {
    return testing::Ok(uid == 1001 ? testing::ExchangeResp(200, "兑换成功")
                                   : testing::ExchangeResp(1003, "奖品已兑完"));
  };
  auto st = Run(Context::Background(), Accounts(3), {5, ""}, {1, 5, 10ms, 1, true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kContextCanceled);
  auto results = out.Snapshot();
  int successes = 0;
  for (auto& r : results) {
    EXPECT_EQ(r.Loop, 1);  // no further loop starts
    if (r.Exchange && r.Exchange->Success()) {
      ++successes;
    } else {
      // Accounts after the grant either got their refusal in or were cut with an error.
      EXPECT_TRUE(r.Action == "exchange" || r.Err);
    }
  }
  EXPECT_EQ(successes, 1);
}

TEST_F(RunnerTest, AGrantToAnExchangeAlreadySentIsStillReported) {
  // Both exchanges go out at once; 1001's grant stops the run while 1002's is
  // on its way, and the service grants that one too. 1001's answer waits
  // until 1002's exchange has been sent, however slowly a busy machine
  // starts the second account.
  client->delay = [c = client.get()](std::int64_t uid) {
    if (uid != 1001) return 400ms;
    return c->CallsOf("exchange").size() == 2 ? 5ms : 300ms;
  };
  client->exchange = [](std::int64_t, std::int32_t) {
    return testing::Ok(testing::ExchangeResp(200, "兑换成功"));
  };
  // SID 1, up to 5 loops, 10 ms pause, two accounts at once, stop after success. With DirectFirst
  // each account's first call is an exchange; list is left unset here, so a list call would throw.
  Config cfg{1, 5, 10ms, 2, true};
  cfg.DirectFirst = true;
  auto st = Run(Context::Background(), Accounts(2), {5, ""}, cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kContextCanceled);
  auto results = out.Snapshot();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    SCOPED_TRACE(r.UID);
    EXPECT_EQ(r.Loop, 1);
    ASSERT_TRUE(r.Exchange);
    EXPECT_TRUE(r.Exchange->Success());
  }
  EXPECT_EQ(client->CallsOf("exchange").size(), 2u);
}

TEST_F(RunnerTest, SuccessJudgedOnlyBySuccess) {
  // Status 200 without "成功" is no success: the run goes on.
  client->list = [](std::int64_t) {
    return testing::Ok(testing::PrizeList({testing::Prize(5, "x")}));
  };
  client->exchange = [](std::int64_t, std::int32_t) {
    return testing::Ok(testing::ExchangeResp(200, "排队中"));
  };
  // Each of the three loops yields a result because "排队中" under status 200 is no success and the
  // stop flag never fires.
  ASSERT_TRUE(Run(Context::Background(), Accounts(1), {5, ""}, {1, 3, 1ms, 1, true}));
  EXPECT_EQ(out.Size(), 3u);

  // Without stop-after-success the same account exchanges in every loop.
  client->exchange = [](std::int64_t, std::int32_t) {
    return testing::Ok(testing::ExchangeResp(200, ""));
  };
  Collector again;
  Runner runner;
  runner.Client = client;
  ASSERT_TRUE(BlockOn(rt.executor(), runner.Run(Context::Background(), Accounts(1), {5, ""},
                                                {1, 3, 1ms, 1, false}, again.Emit())));
  EXPECT_EQ(again.Size(), 3u);
}

TEST_F(RunnerTest, CancelBeforeTheFirstLoopReportsNothing) {
  // Cancelled before Run is called: no call reaches the client and no result is emitted, yet the
  // Status still reports the cancellation.
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto st = Run(ctx, Accounts(3), {1, ""}, {1, 3, 1ms, 1, false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kContextCanceled);
  EXPECT_EQ(out.Size(), 0u);
  EXPECT_TRUE(client->Calls().empty());
}

TEST_F(RunnerTest, CancelDuringThePauseEndsAtOnce) {
  client->list = [](std::int64_t) { return testing::Ok(testing::PrizeList({})); };
  auto ctx = Context::WithCancel(Context::Background());
  // Waits for both loop-1 results, then 20 ms more so the runner is in its 60 s pause when
  // cancelled.
  std::jthread canceller([&] {
    Eventually([&] { return out.Size() == 2; });
    std::this_thread::sleep_for(20ms);
    ctx->Cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto st = Run(ctx, Accounts(2), {1, ""}, {1, 3, 60s, 2, false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kContextCanceled);
  // A bound far under the 60 s pause shows the pause was cut by the cancel, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_EQ(out.Size(), 2u);
}

TEST_F(RunnerTest, HugePauseStillWaitsAndStops) {
  // A pause beyond the timer's range must not wrap into "no pause at all".
  client->list = [](std::int64_t) { return testing::Ok(testing::PrizeList({})); };
  auto ctx = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    // If the maximum pause wrapped to zero or less, loop 2 would start and emit a second result
    // within these 50 ms.
    Eventually([&] { return out.Size() == 1; });
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  auto st = Run(ctx, Accounts(1), {1, ""}, {1, 2, std::chrono::milliseconds::max(), 1, false});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kContextCanceled);
  EXPECT_EQ(out.Size(), 1u);  // the second loop never started
}

TEST_F(RunnerTest, CancelMidLoopAbandonsCallsAndQueuedAccounts) {
  // Every call is held 60 s, and with one slot the first list call holds it. honourCancel is left
  // true, so the held call ends as soon as the context is cancelled and returns the context's
  // error.
  client->delay = [](std::int64_t) { return 60s; };
  client->list = [](std::int64_t) { return testing::Ok(testing::PrizeList({})); };
  auto ctx = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    Eventually([&] { return client->Calls().size() == 1; });
    ctx->Cancel();
  });
  auto st = Run(ctx, Accounts(4), {1, ""}, {1, 2, 1ms, 1, false});
  ASSERT_FALSE(st);
  // The account in flight reports the cancellation; those waiting for a slot
  // end without a result.
  auto results = out.Snapshot();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Action, "list_error");
  EXPECT_EQ(ErrorOf(results[0]), kContextCanceled);
  // Told by its code, the way every reader tells a cut call.
  EXPECT_TRUE(results[0].Err->Is(ErrorCode::kCanceled));
  // The three queued accounts never reached the client.
  EXPECT_EQ(client->Calls().size(), 1u);
}

// Each call reaches OnCall the moment it is answered: an account's list call
// while its exchange still hangs, before the account's result exists.
TEST_F(RunnerTest, EachCallIsToldTheMomentItIsAnswered) {
  // Only the exchange is held, so the list answers at once and OnCall sees it while the exchange
  // still hangs; the cancel then cuts the exchange, which is why told[1] carries kCanceled.
  client->delayCall = [](std::string_view op, std::int64_t) {
    return op == "exchange" ? std::chrono::milliseconds(60s) : 0ms;
  };
  client->list = [](std::int64_t) {
    return testing::Ok(
        testing::PrizeList({testing::Prize(1, "other"), testing::Prize(7, "小黄鸭")}));
  };
  client->exchange = [](std::int64_t, std::int32_t) {
    return testing::Ok(testing::ExchangeResp(200, "兑换成功"));
  };
  std::mutex mu;
  std::vector<Call> told;
  // Starts at 99 so the check fails if the canceller never got to record the count.
  std::size_t resultsWhenListTold = 99;
  Runner runner;
  runner.Client = client;
  runner.OnCall = [&](const Call& c) {
    std::lock_guard lock(mu);
    told.push_back(c);
  };
  auto ctx = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    Eventually([&] {
      std::lock_guard lock(mu);
      return told.size() == 1;
    });
    resultsWhenListTold = out.Size();
    ctx->Cancel();
  });
  const auto before = std::chrono::steady_clock::now();
  (void)BlockOn(rt.executor(),
                runner.Run(ctx, Accounts(1), {0, "黄鸭"}, {100, 1, 0ms, 1, false}, out.Emit()));
  // Joined before told and resultsWhenListTold are read, since the canceller thread writes them.
  canceller.join();

  EXPECT_EQ(resultsWhenListTold, 0u);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].Kind, CallKind::kList);
  EXPECT_EQ(std::string(CallName(told[0].Kind)), "list");
  EXPECT_EQ(told[0].PID, 7);  // the prize it matched
  EXPECT_EQ(told[0].UID, 1001);
  EXPECT_EQ(told[0].Loop, 1);
  EXPECT_FALSE(told[0].Err);
  EXPECT_GE(told[0].SentAt, before);
  EXPECT_EQ(told[1].Kind, CallKind::kExchange);
  EXPECT_EQ(told[1].PID, 7);
  ASSERT_TRUE(told[1].Err);
  EXPECT_TRUE(told[1].Err->Is(ErrorCode::kCanceled));
  EXPECT_FALSE(told[1].Granted);
  // The exchange goes out only after the list's answer: no earlier than the list's send time plus
  // its round trip.
  EXPECT_GE(told[1].SentAt, told[0].SentAt + told[0].RoundTrip);

  // The result carries the same calls, and the cut exchange's code.
  auto results = out.Snapshot();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Action, "exchange_error");
  ASSERT_TRUE(results[0].Err);
  EXPECT_TRUE(results[0].Err->Is(ErrorCode::kCanceled));
  ASSERT_EQ(results[0].Calls.size(), 2u);
  EXPECT_EQ(results[0].Calls[1].SentAt, told[1].SentAt);
}

TEST_F(RunnerTest, EmptyAccountListRunsQuietly) {
  // No accounts means no tasks; no client function is set, so any call would throw.
  ASSERT_TRUE(Run(Context::Background(), {}, {1, ""}, {1, 3, 1ms, 1, false}));
  EXPECT_EQ(out.Size(), 0u);
}

TEST_F(RunnerTest, CookieOnlyTravelsToTheClient) {
  // Both lists fail, so each result's error text is the client's error, which must not carry the
  // marker, while every recorded cookie must.
  client->list = [](std::int64_t) { return testing::Err<huya::GetActPrizeListResp>("boom"); };
  ASSERT_TRUE(Run(Context::Background(), Accounts(2), {1, ""}, {1, 1, 1ms, 2, false}));
  for (auto& r : out.Snapshot()) EXPECT_EQ(ErrorOf(r).find(kCanary), std::string::npos);
  for (auto& c : client->Calls()) EXPECT_NE(c.cookie.find(kCanary), std::string::npos);
}

}  // namespace
}  // namespace quillot::sniper
