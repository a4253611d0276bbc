// The monitor's lifecycle: checks, the single running flag, waiting for the
// start time, warm-up, results and state events.
#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;

// A scripted client that can also warm up; records what it was asked.
class WarmableClient : public ScriptedClient, public transport::Warmable {
 public:
  // Records under the lock before the optional throw, so the failure test still sees warmUps == 1
  // and the requested counts.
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
  // Guards the fields below. WarmUp runs inside the monitor while the test reads them afterwards.
  std::mutex mu_;
  int warmUps = 0;
  bool throwInWarmUp = false;
  std::size_t warmedAccounts = 0, warmedConnections = 0;
  std::chrono::system_clock::time_point warmedAt;
};

// Formats in the local time zone, to seconds only, since to_time_t drops fractions. This is the
// form the monitor's "等待定时开始" log line is compared against.
std::string LocalStamp(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class MonitorTest : public AppFixture {
 protected:
  void FindsNothing() {
    // Only prize 9, "别的", is offered, which never matches the configured name. Every account in
    // every loop therefore ends with not_found.
    client->list = [](std::int64_t) { return Ok(PrizeList({Prize(9, "别的")})); };
  }
  // The flag clears before the "已停止" event goes out, so wait for both.
  bool Stopped() {
    // Also accepts an empty state list, so this holds for a monitor that never emitted any state.
    return Eventually([&] {
      if (app->IsRunning()) return false;
      auto states = emitter->States();
      return states.empty() || states.back() != "运行中";
    });
  }
};

TEST_F(MonitorTest, RunsLoopsReportsAndStops) {
  Start();
  FindsNothing();
  auto c = Cfg(2);
  c.PID = 0;
  c.Name = " 鸭 ";
  // Two accounts over two loops give the four results checked below. The name " 鸭 " shows up
  // trimmed in the start log.
  c.Loops = 2;
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"运行中", "已停止"}));
  EXPECT_EQ(emitter->Of(gui::kEventMonitorState)[0].dump(),
            R"({"running":true,"message":"运行中","seq":1})");
  EXPECT_EQ(emitter->Of(gui::kEventMonitorState)[1]["running"], false);
  EXPECT_EQ(emitter->Of(gui::kEventMonitorState)[1]["seq"], 2);
  auto results = emitter->Of(gui::kEventMonitorResult);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["action"], "not_found");
  EXPECT_TRUE(HasLog("info", "启动监控: sid=100 pid=0 name=鸭 accounts=2"));
  EXPECT_TRUE(HasLog("info", "监控结果: loop=2 uid=1002 action=not_found error="));
  for (auto& e : Logs()) EXPECT_EQ(e.Message.find("监控结束异常"), std::string::npos);
  // Polled, because the client may be closed after the final state event has gone out.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return clientsClosed == 1;
  }));
}

TEST_F(MonitorTest, SecondStartRefusedButInputErrorsFirst) {
  Start();
  FindsNothing();
  // A 60 s delay keeps the first monitor running, so the second start meets the running flag.
  client->delay = [](std::int64_t) { return 60s; };
  ASSERT_TRUE(app->StartMonitor(Cfg()));
  EXPECT_TRUE(app->IsRunning());
  auto again = app->StartMonitor(Cfg());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "监控已在运行");
  auto bad = Cfg();
  // While a monitor runs, a bad SID still gets its own error, not "already running": input is
  // checked first.
  bad.SID = 0;
  EXPECT_EQ(app->StartMonitor(bad).error().message, "SID 不能为空");
  // Neither refused start built a client.
  EXPECT_EQ(clientsMade, 1);

  ASSERT_TRUE(app->StopMonitor());
  ASSERT_TRUE(Stopped());
  EXPECT_FALSE(app->StopMonitor());

  // Concurrent starts: exactly one wins.
  std::atomic<int> wins{0}, refused{0};
  {
    // The jthreads join at the end of this block, so both counters are final when checked.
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
  // The client ignores cancellation, so the task runs on for up to one 300 ms delay after
  // StopMonitor.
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
  const auto at = std::chrono::system_clock::now() + 10min;
  // StartAt here is Unix seconds as a string. Ten minutes ahead keeps the monitor in its wait.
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
  // Both sides drop sub-second parts, so the stamp matches the logged one.
  EXPECT_TRUE(HasLog("info", "等待定时开始: " + LocalStamp(at)));
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"运行中", "已停止"}));
  EXPECT_TRUE(client->Calls().empty());
}

TEST_F(MonitorTest, PastStartTimeIsAnnouncedThenRunsAtOnce) {
  Start();
  FindsNothing();
  auto c = Cfg(1);
  // A time already past: the wait is still logged, then the single loop runs at once, one list
  // call for the one account.
  c.StartAt = "2025-01-01T10:00:00Z";
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  EXPECT_TRUE(HasLog("info", "等待定时开始: 2025-01-01 10:00:00"));
  EXPECT_EQ(client->CallsOf("list").size(), 1u);
}

TEST_F(MonitorTest, ClientFailureSendsOnlyStartFailed) {
  Start();
  // Client creation fails, so the only state sent is "启动失败", with no "运行中" before it.
  factoryError = "未知传输层: tcp";
  auto st = app->StartMonitor(Cfg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "未知传输层: tcp");
  EXPECT_FALSE(app->IsRunning());
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"启动失败"}));
  factoryError.clear();
  FindsNothing();
  // Succeeding again shows the failed start left the running flag clear.
  EXPECT_TRUE(app->StartMonitor(Cfg()));  // the flag was cleared
}

TEST_F(MonitorTest, StopAfterSuccessEndsQuietly) {
  Start();
  client->list = [](std::int64_t) { return Ok(PrizeList({Prize(5, "小黄鸭")})); };
  client->exchange = [](std::int64_t, std::int32_t) { return Ok(ExchangeResp(200, "兑换成功")); };
  auto c = Cfg(3);
  c.Concurrency = 1;
  // With 50 loops, the cap of three exchanges below only holds if the first success stops the run.
  c.Loops = 50;
  c.StopAfterSuccess = true;
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  for (auto& e : Logs()) EXPECT_NE(e.Level, "error") << e.Message;
  EXPECT_LE(client->CallsOf("exchange").size(), 3u);
  auto results = emitter->Of(gui::kEventMonitorResult);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0]["exchange"]["msg"], "兑换成功");
  EXPECT_EQ(results[0]["prize"]["id"], 5);
  EXPECT_EQ(emitter->States().back(), "已停止");
}

TEST_F(MonitorTest, ShutdownCancelsWithoutWaiting) {
  Start();
  // With nothing running, no state event is emitted.
  app->Shutdown();  // nothing running: nothing happens
  EXPECT_TRUE(emitter->States().empty());
  FindsNothing();
  client->delay = [](std::int64_t) { return 60s; };
  ASSERT_TRUE(app->StartMonitor(Cfg()));
  ASSERT_TRUE(Eventually([&] { return !client->Calls().empty(); }));
  app->Shutdown();
  ASSERT_TRUE(Stopped());
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"运行中", "已停止"}));
  auto results = emitter->Of(gui::kEventMonitorResult);
  ASSERT_FALSE(results.empty());
  // The call in flight when Shutdown cancels ends with the canceled error.
  EXPECT_EQ(results[0]["error"], kContextCanceled);
}

TEST_F(MonitorTest, DestroyingTheAppEndsARunningMonitor) {
  FindsNothing();
  client->delay = [](std::int64_t) { return 60s; };
  ASSERT_TRUE(app->StartMonitor(Cfg()));
  ASSERT_TRUE(Eventually([&] { return !client->Calls().empty(); }));
  app.reset();
  // Checked without polling: reset has to close the client before it returns.
  EXPECT_EQ(clientsClosed, 1);
  // A fresh app, so that TearDown has one to use.
  app = std::make_unique<gui::App>(nullptr, 1);  // for TearDown
}

TEST_F(MonitorTest, WarmsUpAheadOfTheStartTime) {
  auto warm = std::make_shared<WarmableClient>();
  client = warm;
  Start();
  FindsNothing();
  auto c = Cfg(5);
  c.Concurrency = 3;
  const auto at = std::chrono::system_clock::now() + 1500ms;
  c.StartAt = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() + 1);
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  std::lock_guard lock(warm->mu_);
  EXPECT_EQ(warm->warmUps, 1);
  EXPECT_EQ(warm->warmedAccounts, 5u);
  // The warm-up gets one connection per unit of Concurrency, not one per account.
  EXPECT_EQ(warm->warmedConnections, 3u);
  auto lists = warm->CallsOf("list");
  ASSERT_EQ(lists.size(), 5u);
}

TEST_F(MonitorTest, WarmUpFailureNeverStopsTheMonitor) {
  auto warm = std::make_shared<WarmableClient>();
  warm->throwInWarmUp = true;
  client = warm;
  Start();
  FindsNothing();
  auto c = Cfg(2);
  const auto at = std::chrono::system_clock::now() + 1s;
  c.StartAt = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count() + 1);
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  // Even though the warm-up threw, both accounts were still listed.
  EXPECT_EQ(warm->CallsOf("list").size(), 2u);
  EXPECT_EQ(warm->warmUps, 1);
}

}  // namespace
}  // namespace quillot::testing
