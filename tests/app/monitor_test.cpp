// The monitor's lifecycle: checks, the single running flag, waiting for the
// start time, warm-up, results and state events.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "../monitor/fake_clock.hpp"
#include "app_fixture.hpp"
#include "core/time_text.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;

// A scripted client that can also warm up; records what it was asked.
class WarmableClient : public ScriptedClient, public transport::Warmable {
 public:
  // Records the time, account count and connection count under mu_ and bumps warmUps. With
  // throwInWarmUp it throws only after recording, so a failing warm-up is still counted.
  boost::asio::awaitable<void> WarmUp(
      ContextPtr, const std::vector<std::pair<std::int64_t, std::string>>& accounts,
      std::size_t connections) override {
    std::lock_guard lock(mu_);
    warmedAt = std::chrono::system_clock::now();
    warmedAccounts = accounts.size();
    warmedConnections = connections;
    ++warmUps;
    if (throwInWarmUp) throw std::runtime_error("warm-up blew up");
    co_return;
  }
  // Guards every field below. The tests read them under this lock, or after the run has stopped.
  std::mutex mu_;
  int warmUps = 0;
  bool throwInWarmUp = false;
  std::size_t warmedAccounts = 0, warmedConnections = 0;
  std::chrono::system_clock::time_point warmedAt;
};

// Formats t in the machine's local zone to whole seconds, the form the "等待定时开始" log line is
// compared against.
std::string LocalStamp(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// RFC 3339 in UTC with milliseconds, for start times closer than a second.
std::string Rfc3339(std::chrono::system_clock::time_point t) {
  // Milliseconds are kept so a start such as 5600 ms ahead on the fake clock survives the round
  // trip exactly.
  return FormatTimeMillis(t, Zone::kUTC, "%Y-%m-%dT%H:%M:%S") + "Z";
}

// A clock source that answers from a list of readings (the last one repeats)
// and counts how often it was asked.
struct ScriptedClock {
  std::mutex mu;
  std::vector<Result<clock::ClockReading>> readings;
  int asked = 0;

  // Each call returns readings[min(asked, size-1)] and then increments asked. With two readings,
  // the calls get 0, 1, 1, 1. readings must be filled before the source is first called.
  clock::ClockSource Source() {
    return [this](ContextPtr,
                  clock::ReadingWindow) -> boost::asio::awaitable<Result<clock::ClockReading>> {
      std::lock_guard lock(mu);
      const auto i = std::min<std::size_t>(static_cast<std::size_t>(asked), readings.size() - 1);
      ++asked;
      co_return readings[i];
    };
  }
};

// RTT is fixed at 1 ms, so the logged line reads "(rtt 1 ms)". Offset and doubt become the "+N ms
// ± M ms" part.
clock::ClockReading Reading(std::chrono::milliseconds offset, std::chrono::milliseconds doubt) {
  clock::ClockReading r;
  r.Offset = offset;
  r.Uncertainty = doubt;
  r.RTT = 1ms;
  r.Samples = 20;
  r.MeasuredAt = std::chrono::system_clock::now();
  return r;
}

class MonitorTest : public AppFixture {
 protected:
  // Every list returns only prize 9, so a run looking for another prize reports not_found on every
  // attempt.
  void FindsNothing() {
    client->list = [](std::int64_t) { return Ok(PrizeList({Prize(9, "别的")})); };
  }
  // The app waits for start times on `fake` from now on; the first list call
  // of each account is timed on it.
  void UseClock(std::shared_ptr<FakeClock> fake) {
    // Replaces the app with one that waits on the fake clock. Its factory hands out the fixture's
    // shared client with a no-op closer.
    app = std::make_unique<app::App>(
        [this](const app::Config&, transport::Logger) -> Result<transport::ClientHandle> {
          return transport::ClientHandle{client, [] {}};
        },
        2, fake);
    // Stamps each list call with the fake clock's current time, under the fixture's mu, so tests
    // can see in fake time when the first call went out.
    client->list = [this, fake](std::int64_t) {
      std::lock_guard lock(mu);
      listedAt.push_back(fake->Now());
      return Ok(PrizeList({Prize(9, "别的")}));
    };
  }
  std::vector<Time> listedAt;  // with mu
  std::vector<Time> ListedAt() {
    std::lock_guard lock(mu);
    return listedAt;
  }
  // The flag clears before the "已停止" event goes out, so wait for both.
  bool Stopped() {
    // Polls until the flag is down and the last state is not "运行中". An empty state list also
    // passes, for runs that never announced they were running.
    return Eventually([&] {
      if (app->IsRunning()) return false;
      auto states = emitter->States();
      return states.empty() || states.back() != "运行中";
    });
  }
};

// Cfg(2) logs accounts=2, and two loops over two accounts give the four results checked below. The
// name is logged trimmed, and seq numbers state events from 1.
TEST_F(MonitorTest, RunsLoopsReportsAndStops) {
  Start();
  FindsNothing();
  auto c = Cfg(2);
  // With PID 0, the prize is picked from the list by name.
  c.PID = 0;
  c.Name = " 鸭 ";
  c.Loops = 2;
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"运行中", "已停止"}));
  EXPECT_EQ(emitter->Of(app::kEventMonitorState)[0].dump(),
            R"({"running":true,"message":"运行中","seq":1})");
  EXPECT_EQ(emitter->Of(app::kEventMonitorState)[1]["running"], false);
  EXPECT_EQ(emitter->Of(app::kEventMonitorState)[1]["seq"], 2);
  auto results = emitter->Of(app::kEventMonitorResult);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["action"], "not_found");
  EXPECT_TRUE(HasLog("info", "启动监控: sid=100 pid=0 name=鸭 accounts=2"));
  EXPECT_TRUE(HasLog("info", "监控结果: loop=2 uid=1002 未找到奖品"));
  for (auto& e : Logs()) EXPECT_EQ(e.Message.find("监控结束异常"), std::string::npos);
  // No login manager here: one line says so and the run went on regardless.
  // The request is answered on the side, so its line may follow the end.
  EXPECT_TRUE(Eventually([&] {
    auto logs = Logs();
    return std::count_if(logs.begin(), logs.end(), [](const app::LogEntry& e) {
             return e.Level == "info" && e.Message.starts_with("无法阻止系统休眠: ");
           }) == 1;
  }));
  // The client made for the run must be closed exactly once. clientsClosed is read under mu
  // because the close happens on another thread.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return clientsClosed == 1;
  }));
}

TEST_F(MonitorTest, SecondStartRefusedButInputErrorsFirst) {
  Start();
  FindsNothing();
  // A 60 s call keeps the first run busy while the second start and the bad input are tried.
  client->delay = [](std::int64_t) { return 60s; };
  ASSERT_TRUE(app->StartMonitor(Cfg()));
  EXPECT_TRUE(app->IsRunning());
  auto again = app->StartMonitor(Cfg());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "监控已在运行");
  EXPECT_TRUE(again.error().Is(ErrorCode::kBusy));
  // Even while a run is busy, an invalid config gets its own validation error rather than the busy
  // one, and no second client is made.
  auto bad = Cfg();
  bad.SID = 0;
  EXPECT_EQ(app->StartMonitor(bad).error().message, "SID 不能为空");
  EXPECT_EQ(clientsMade, 1);

  ASSERT_TRUE(app->StopMonitor());
  ASSERT_TRUE(Stopped());
  // Once the run has ended, there is nothing to cancel, so stop returns false.
  EXPECT_FALSE(app->StopMonitor());

  // Concurrent starts: exactly one wins.
  std::atomic<int> wins{0}, refused{0};
  {
    // The jthreads join at the end of the block, so both counters are final before the checks. One
    // of the eight starters wins and the other seven see the busy error.
    std::vector<std::jthread> starters;
    for (int i = 0; i < 8; ++i)
      starters.emplace_back([&] {
        auto st = app->StartMonitor(Cfg());
        if (st)
          ++wins;
        else if (st.error().message == "监控已在运行")
          ++refused;
      });
  }
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

TEST_F(MonitorTest, StopReportsTrueUntilTheTaskHasEnded) {
  Start();
  FindsNothing();
  client->delay = [](std::int64_t) { return 300ms; };
  // The client ignores cancellation, so the task keeps running for up to 300 ms after the stop.
  client->honourCancel = false;  // the task outlives the stop by up to 300 ms
  ASSERT_TRUE(app->StartMonitor(Cfg(1)));
  ASSERT_TRUE(Eventually([&] { return !client->Calls().empty(); }));
  EXPECT_TRUE(app->StopMonitor());
  EXPECT_TRUE(app->StopMonitor());  // the same cancel again: harmless
  EXPECT_TRUE(app->IsRunning());    // only the task's own end clears the flag
  ASSERT_TRUE(Stopped());
  EXPECT_FALSE(app->StopMonitor());
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"运行中", "已停止"}));
}

TEST_F(MonitorTest, StopWhileWaitingForTheStartTime) {
  Start();
  FindsNothing();
  auto c = Cfg();
  // Ten minutes out, so the run is surely still waiting when stopped. StartAt is Unix seconds,
  // which drops the sub-second part, matching LocalStamp's whole-second output.
  const auto at = std::chrono::system_clock::now() + 10min;
  c.StartAt = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count());
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Eventually([&] {
    for (auto& e : Logs())
      if (e.Message.starts_with("等待定时开始: ")) return true;
    return false;
  }));
  EXPECT_TRUE(app->IsRunning());
  EXPECT_TRUE(app->StopMonitor());
  ASSERT_TRUE(Stopped());
  EXPECT_TRUE(HasLog("info", "定时等待已取消"));
  EXPECT_TRUE(HasLog("info", "等待定时开始: " + LocalStamp(at)));
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"运行中", "已停止"}));
  // Nothing reached the client while waiting, and nothing after the cancel.
  EXPECT_TRUE(client->Calls().empty());
}

TEST_F(MonitorTest, PastStartTimeIsAnnouncedThenRunsAtOnce) {
  Start();
  FindsNothing();
  auto c = Cfg(1);
  // A start time that has already passed is still announced in the log, then the single loop runs
  // without any wait.
  c.StartAt = "2025-01-01T10:00:00Z";
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  EXPECT_TRUE(HasLog("info", "等待定时开始: 2025-01-01 10:00:00"));
  EXPECT_EQ(client->CallsOf("list").size(), 1u);
}

TEST_F(MonitorTest, ClientFailureSendsOnlyStartFailed) {
  Start();
  // While the factory fails, StartMonitor returns its message, only "启动失败" is emitted and the
  // running flag stays down. Clearing factoryError restores normal creation.
  factoryError = "未知传输层: tcp";
  auto st = app->StartMonitor(Cfg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "未知传输层: tcp");
  EXPECT_FALSE(app->IsRunning());
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"启动失败"}));
  factoryError.clear();
  FindsNothing();
  EXPECT_TRUE(app->StartMonitor(Cfg()));  // the flag was cleared
}

TEST_F(MonitorTest, StopAfterSuccessEndsQuietly) {
  Start();
  // Every list finds prize 5 and every exchange is granted. With concurrency 1 and
  // StopAfterSuccess, at most 3 of the 150 possible exchanges (3 accounts × 50 loops) may be sent.
  client->list = [](std::int64_t) { return Ok(PrizeList({Prize(5, "小黄鸭")})); };
  client->exchange = [](std::int64_t, std::int32_t) { return Ok(ExchangeResp(200, "兑换成功")); };
  auto c = Cfg(3);
  c.Concurrency = 1;
  c.Loops = 50;
  c.StopAfterSuccess = true;
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  for (auto& e : Logs()) EXPECT_NE(e.Level, "error") << e.Message;
  EXPECT_LE(client->CallsOf("exchange").size(), 3u);
  auto results = emitter->Of(app::kEventMonitorResult);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0]["exchange"]["msg"], "兑换成功");
  EXPECT_EQ(results[0]["prize"]["id"], 5);
  EXPECT_EQ(emitter->States().back(), "已停止");
}

TEST_F(MonitorTest, ShutdownCancelsWithoutWaiting) {
  Start();
  // With no run active, Shutdown emits no state at all.
  app->Shutdown();  // nothing running: nothing happens
  EXPECT_TRUE(emitter->States().empty());
  FindsNothing();
  client->delay = [](std::int64_t) { return 60s; };
  ASSERT_TRUE(app->StartMonitor(Cfg()));
  ASSERT_TRUE(Eventually([&] { return !client->Calls().empty(); }));
  // Shutdown cancels the 60 s call in flight, and that call is reported with the canceled error
  // and code.
  app->Shutdown();
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"运行中", "已停止"}));
  auto results = emitter->Of(app::kEventMonitorResult);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0]["error"], kContextCanceled);
  EXPECT_EQ(results[0]["errorCode"], "canceled");
}

TEST_F(MonitorTest, DestroyingTheAppEndsARunningMonitor) {
  // There is no Start() here. clientsClosed is read right after reset, so the app's destructor
  // must end the run and close the client before it returns.
  FindsNothing();
  client->delay = [](std::int64_t) { return 60s; };
  ASSERT_TRUE(app->StartMonitor(Cfg()));
  ASSERT_TRUE(Eventually([&] { return !client->Calls().empty(); }));
  app.reset();
  EXPECT_EQ(clientsClosed, 1);
  // A fresh app with a null factory, so TearDown still has an app to work on.
  app = std::make_unique<app::App>(nullptr, 1);  // for TearDown
}

TEST_F(MonitorTest, WarmsUpAheadOfTheStartTime) {
  auto warm = std::make_shared<WarmableClient>();
  client = warm;
  Start();
  FindsNothing();
  auto c = Cfg(5);
  c.Concurrency = 3;
  const auto at = std::chrono::system_clock::now() + 1500ms;
  // Whole seconds plus one put the start between 1.5 s and 2.5 s from now. The warm-up should see
  // all 5 accounts and the concurrency 3 as its connection count.
  c.StartAt = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() + 1);
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  std::lock_guard lock(warm->mu_);
  EXPECT_EQ(warm->warmUps, 1);
  EXPECT_EQ(warm->warmedAccounts, 5u);
  EXPECT_EQ(warm->warmedConnections, 3u);
  auto lists = warm->CallsOf("list");
  ASSERT_EQ(lists.size(), 5u);
}

TEST_F(MonitorTest, WarmUpFailureNeverStopsTheMonitor) {
  auto warm = std::make_shared<WarmableClient>();
  // The warm-up throws after recording itself. Both accounts must still be listed.
  warm->throwInWarmUp = true;
  client = warm;
  Start();
  FindsNothing();
  auto c = Cfg(2);
  const auto at = std::chrono::system_clock::now() + 1s;
  // The same rounding puts the start between 1 s and 2 s ahead.
  c.StartAt = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() + 1);
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(warm->CallsOf("list").size(), 2u);
  EXPECT_EQ(warm->warmUps, 1);
}

TEST_F(MonitorTest, FollowsTheServiceClockMeasuredTwice) {
  // The service runs 2.345 s ahead; the start is given in its time, 5.6 s
  // ahead on the fake clock, so the clock is read at once and again 5 s before.
  const Time t0 = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  auto fake = std::make_shared<FakeClock>(t0);
  UseClock(fake);
  ScriptedClock clock;
  // The first reading is +2000 ± 5 ms. Every later one is +2345 ± 2 ms, since the last reading
  // repeats.
  clock.readings = {Reading(2000ms, 5ms), Reading(2345ms, 2ms)};
  app->SetClockSource(clock.Source());
  Start();
  auto c = Cfg(1);
  const Time localStart = t0 + 5600ms;
  // StartAt is expressed in service time: the local start plus the service's 2345 ms lead.
  c.StartAt = Rfc3339(localStart + 2345ms);
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(clock.asked, 2);
  EXPECT_TRUE(HasLog("info", "服务器时间偏差: +2000 ms ± 5 ms (rtt 1 ms)"));
  EXPECT_TRUE(HasLog("info", "服务器时间偏差: +2345 ms ± 2 ms (rtt 1 ms)"));
  // Read at once and again 5 s before the start by the first reading; the
  // first call at the start by the newer one, its doubt waited out.
  EXPECT_EQ(fake->Waits(),
            (std::vector<Time>{localStart + 2345ms - 30s, localStart + 2345ms - 2000ms - 5s,
                               localStart + 2ms}));
  EXPECT_EQ(ListedAt(), (std::vector<Time>{localStart + 2ms}));

  auto progress = emitter->Of(app::kEventMonitorProgress);
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front()["phase"], "waiting");
  // The dump must begin {"phase":"waiting","startAt": — phase first, startAt right after it.
  EXPECT_EQ(progress.front().dump().find("\"phase\":\"waiting\",\"startAt\":"), 1u);
  EXPECT_EQ(progress.back()["phase"], "done");
  EXPECT_EQ(progress.back()["offsetMs"], 2345.0);
  EXPECT_EQ(progress.back()["uncertaintyMs"], 2.0);
  EXPECT_EQ(progress.back()["loops"], 1);
  EXPECT_EQ(progress.back()["attempts"], 1);
  // The runner times its calls on the machine's clock, not the fake one.
  auto result = emitter->Of(app::kEventMonitorResult).at(0);
  EXPECT_TRUE(result["atMs"].is_number());
  EXPECT_GE(result["rttMs"].get<double>(), 0.0);
  auto summary = emitter->Of(app::kEventMonitorSummary);
  ASSERT_EQ(summary.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : summary[0].items()) keys.push_back(k);
  // The summary keys must appear in exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"firstSentMs", "firstAnsweredMs", "attempts", "granted",
                                            "accounts", "offsetMs", "rttMs", "aimLeadMs"}));
  // The scripted readings carry no arrival bracket: nothing is aimed.
  EXPECT_TRUE(HasLog("info", "对准到达未生效: 没有可用的往返时间"));
  // With no arrival bracket, the summary carries a null lead while still counting one attempt, no
  // grants and one account.
  EXPECT_TRUE(summary[0]["aimLeadMs"].is_null());
  EXPECT_EQ(summary[0]["attempts"], 1);
  EXPECT_EQ(summary[0]["granted"], 0);
  EXPECT_EQ(summary[0]["accounts"], 1);
}

// Three ways for the clock to be unusable: the source fails, no source is set, or sync is off. In
// each, the run must still make its one call exactly at the local start.
TEST_F(MonitorTest, ClockTroubleFallsBackToTheLocalClock) {
  struct Case {
    const char* name;
    bool sync;
    bool source;
    const char* log;  // nullptr: no clock line at all
  } cases[] = {
      {"no usable date", true, true, "服务器时间不可用, 使用本机时间: 服务器未返回可用的时间"},
      {"no source", true, false, "服务器时间不可用, 使用本机时间: 没有可用的时间来源"},
      {"sync off", false, true, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ScriptedClock clock;
    // The only reading is a protocol failure, and it repeats for every ask.
    clock.readings = {Fail(ErrorCode::kProtocol, "服务器未返回可用的时间")};
    const Time t0 = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    auto fake = std::make_shared<FakeClock>(t0);
    UseClock(fake);
    if (k.source) app->SetClockSource(clock.Source());
    // A fresh emitter for each case, set before Start, so the state and log checks see only this
    // case.
    emitter = std::make_shared<RecordingEmitter>();
    Start();
    auto c = Cfg(1);
    c.SyncClock = k.sync;
    const Time localStart = t0 + 2s;
    c.StartAt = Rfc3339(localStart);
    // The client persists across cases, so its calls are counted relative to what came before.
    const auto callsBefore = client->Calls().size();
    ASSERT_TRUE(app->StartMonitor(c));
    ASSERT_TRUE(Stopped());
    ASSERT_EQ(client->Calls().size(), callsBefore + 1);
    // The fake clock ends exactly at the local start, so no offset was applied.
    EXPECT_EQ(fake->Now(), localStart);
    // The source is asked only when sync is on and a source is set.
    EXPECT_EQ(clock.asked, k.sync && k.source ? 1 : 0);
    if (k.log) {
      EXPECT_TRUE(HasLog("info", k.log));
    }
    for (auto& e : Logs()) EXPECT_FALSE(e.Message.starts_with("服务器时间偏差")) << e.Message;
  }
}

TEST_F(MonitorTest, LeadStartsTheFirstLoopEarly) {
  const Time t0 = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  auto fake = std::make_shared<FakeClock>(t0);
  UseClock(fake);
  Start();
  auto c = Cfg(1);
  // A lead of 1000 ms against a start 1500 ms ahead puts the first list call at t0 + 500 ms.
  c.LeadMS = 1000;
  const Time localStart = t0 + 1500ms;
  c.StartAt = Rfc3339(localStart);
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(ListedAt(), (std::vector<Time>{localStart - 1000ms}));
  // The runner times its calls on the machine's clock, not the fake one.
  EXPECT_TRUE(emitter->Of(app::kEventMonitorResult).at(0)["atMs"].is_number());
}

TEST_F(MonitorTest, DirectFirstExchangeSkipsTheListOnlyInTheFirstLoop) {
  Start();
  client->list = [](std::int64_t) { return Ok(PrizeList({Prize(5, "小黄鸭")})); };
  client->exchange = [](std::int64_t, std::int32_t) { return Ok(ExchangeResp(1003, "已抢完")); };
  // Two accounts, two loops. The first loop sends two direct exchanges for PID 5. The second lists
  // and then exchanges for each account, making 6 calls in all.
  auto c = Cfg(2);
  c.Loops = 2;
  c.DirectExchange = true;
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  auto calls = client->Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].op, "exchange");
  EXPECT_EQ(calls[0].pid, 5);
  EXPECT_EQ(calls[1].op, "exchange");
  EXPECT_EQ(client->CallsOf("list").size(), 2u);  // the second loop looks it up as before
  auto results = emitter->Of(app::kEventMonitorResult);
  ASSERT_EQ(results.size(), 4u);
  // The first loop knows the prize only by id; the second names it.
  EXPECT_EQ(results[0]["pid"], 5);
  EXPECT_FALSE(results[0].contains("prize"));
  EXPECT_EQ(results[3]["prize"]["name"], "小黄鸭");
  EXPECT_FALSE(results[3].contains("pid"));

  // Without a PID there is nothing to send directly: the list decides.
  c.PID = 0;
  c.Name = "鸭";
  c.Loops = 1;
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  // Index 6 is the first call of the new run, because the client and its call log were kept from
  // the previous run.
  EXPECT_EQ(client->Calls()[6].op, "list");
}

TEST_F(MonitorTest, HighBitPrizeIdIsMatchedByNameAndSentAsItsLow32Bits) {
  Start();
  // 0x80000005 is 2147483653, above the int32 maximum. Its low 32 bits sent as int32 are
  // -2147483643, while the result reports the full 64-bit id.
  const std::int64_t id = 0x80000005LL;  // bit 31 set
  client->list = [id](std::int64_t) {
    return Ok(PrizeList({Prize(7, "别的"), Prize(id, "小黄鸭")}));
  };
  client->exchange = [](std::int64_t, std::int32_t) { return Ok(ExchangeResp(1003, "已抢完")); };
  auto c = Cfg(1);
  c.PID = 0;
  // A part of the name, "黄鸭", selects the second listed prize.
  c.Name = "黄鸭";
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  auto ex = client->CallsOf("exchange");
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].pid, static_cast<std::int32_t>(0x80000005u));
  EXPECT_EQ(emitter->Of(app::kEventMonitorResult).at(0)["prize"]["id"], id);
}

TEST_F(MonitorTest, EventsAndLogLinesComeInOrder) {
  Start();
  FindsNothing();
  // Records, in one sequence, what the page and the log saw, and when the
  // client closed relative to both.
  ASSERT_TRUE(app->StartMonitor(Cfg(2)));
  ASSERT_TRUE(Stopped());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return clientsClosed == 1;
  }));
  std::vector<std::string> seq;
  // Log lines arrive as kEventLog events on the same emitter, so a single pass gives one shared
  // order of events and logs.
  for (auto& [name, payload] : emitter->All()) {
    if (name == app::kEventMonitorState)
      seq.push_back("state:" + payload["message"].get<std::string>());
    if (name == app::kEventMonitorResult)
      seq.push_back("result:" + std::to_string(payload["uid"].get<std::int64_t>()));
    if (name == app::kEventMonitorSummary) seq.push_back("summary");
    if (name == app::kEventLog) {
      const auto m = payload["message"].get<std::string>();
      if (m.starts_with("启动监控")) seq.push_back("log:start");
      // Takes the four characters after "uid=", for example "1002".
      if (m.starts_with("监控结果")) seq.push_back("log:result:" + m.substr(m.find("uid=") + 4, 4));
      if (m.starts_with("监控统计")) seq.push_back("log:summary");
    }
  }
  // A missing tag gets seq.size(), which puts it after everything else, so any check expecting it
  // earlier fails.
  auto pos = [&](const std::string& what) {
    return std::find(seq.begin(), seq.end(), what) - seq.begin();
  };
  EXPECT_LT(pos("state:运行中"), pos("log:start"));
  EXPECT_LT(pos("result:1001"), pos("log:result:1001"));
  EXPECT_LT(pos("result:1002"), pos("log:result:1002"));
  EXPECT_LT(pos("log:result:1002"), pos("summary"));
  EXPECT_LT(pos("summary"), pos("state:已停止"));
  EXPECT_LT(pos("log:summary"), pos("state:已停止"));
  // The stopped state must be the very last thing recorded.
  EXPECT_EQ(pos("state:已停止"), static_cast<std::ptrdiff_t>(seq.size()) - 1);
  auto logs = Logs();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const app::LogEntry& e) {
    return e.Message.starts_with("监控统计: 首次发送 +") && e.Message.ends_with(", 请求 2, 成功 0");
  }));
}

// A warm-up that hangs until its context ends, then holds on a while longer,
// like a handshake stuck on a silent server.
class HangingWarmUp : public ScriptedClient, public transport::Warmable {
 public:
  boost::asio::awaitable<void> WarmUp(ContextPtr ctx,
                                      const std::vector<std::pair<std::int64_t, std::string>>&,
                                      std::size_t) override {
    started = true;
    // Resumes only once the run's context has ended.
    co_await ctx->Wait();
    boost::asio::steady_timer linger(co_await boost::asio::this_coro::executor, 1s);
    // as_tuple turns an error into a returned code, so a cancelled timer does not throw and the 1
    // s linger still decides when finished is set.
    co_await linger.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    finished = true;
  }
  std::atomic<bool> started{false}, finished{false};
};

TEST_F(MonitorTest, TheEndNeverWaitsForAHangingWarmUp) {
  auto warm = std::make_shared<HangingWarmUp>();
  client = warm;
  Start();
  FindsNothing();
  // Stopped while the warm-up hangs, and after the last loop with it still hanging.
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stop" : "last loop");
    warm->started = false;
    auto c = Cfg(1);
    c.StartAt = Rfc3339(std::chrono::system_clock::now() + 3200ms);
    const auto statesBefore = emitter->States().size();
    ASSERT_TRUE(app->StartMonitor(c));
    ASSERT_TRUE(Eventually([&] { return warm->started.load(); }, 3s));
    std::chrono::steady_clock::time_point end;
    if (stop) {
      end = std::chrono::steady_clock::now();
      app->StopMonitor();
    } else {
      ASSERT_TRUE(Eventually([&] { return !warm->Calls().empty(); }, 5s));
      end = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(Eventually([&] { return !app->IsRunning(); }, 1s));
    // The end must follow the stop or the last call within 100 ms, well short of the warm-up's 1 s
    // linger.
    EXPECT_LT(std::chrono::steady_clock::now() - end, 100ms);
    EXPECT_TRUE(Eventually([&] { return emitter->States().size() == statesBefore + 2; }, 1s));
    EXPECT_EQ(emitter->States().back(), "已停止");
    EXPECT_FALSE(warm->finished.load());  // still lingering: not awaited before the end
    // The client closes only once the warm-up has let go of it.
    ASSERT_TRUE(Eventually([&] { return warm->finished.load(); }, 3s));
    // Reset for the next case, since the warm-up finishes once per run.
    warm->finished = false;
  }
}

TEST_F(MonitorTest, ConcurrencyDefaultsHoldWithCallsThatOverlap) {
  Start();
  FindsNothing();
  // Every call is held long enough that whatever may run at once does.
  client->delay = [](std::int64_t) { return 80ms; };
  struct Case {
    std::int64_t concurrency;
    int expected;
  } cases[] = {{0, 1}, {app::DefaultConfigValue().Concurrency, 5}, {3, 3}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.concurrency);
    // A fresh client for each case, so MaxInFlight and Calls cover only that case's run.
    client = std::make_shared<ScriptedClient>();
    FindsNothing();
    client->delay = [](std::int64_t) { return 80ms; };
    auto c = Cfg(8);
    c.Concurrency = k.concurrency;
    ASSERT_TRUE(app->StartMonitor(c));
    ASSERT_TRUE(Stopped());
    EXPECT_EQ(client->MaxInFlight(), k.expected);
    EXPECT_EQ(client->Calls().size(), 8u);
  }
}

TEST_F(MonitorTest, ShutdownReturnsAtOnceWhileTheClientIgnoresCancellation) {
  Start();
  FindsNothing();
  client->delay = [](std::int64_t) { return 700ms; };
  // A 700 ms call that ignores cancellation. Shutdown must return within 100 ms while the flag
  // stays up until the call returns.
  client->honourCancel = false;
  ASSERT_TRUE(app->StartMonitor(Cfg(1)));
  ASSERT_TRUE(Eventually([&] { return !client->Calls().empty(); }));
  const auto began = std::chrono::steady_clock::now();
  app->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_TRUE(app->IsRunning());  // the held call has not come back yet
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"运行中", "已停止"}));
}

}  // namespace
}  // namespace quillot::testing
