// The facade against the simulated activity service, over HTTPS and WSS: the
// one-shot operations and the monitor end to end. Every account carries a
// canary in its cookie, which must reach the service and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "../sniper/scripted_client.hpp"
#include "app/app.hpp"
#include "app/bindings.hpp"
#include "recording_emitter.hpp"
#include "support/sim.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::Sim;

// Every cookie line carries this marker. TearDown looks for it in the app's logs, in every emitted
// event and in every kept result, so any leak fails the test.
constexpr const char* kCanary = "CANARY-COOKIE-integration-93d1";

// One simulator for the whole program: the RPC endpoint is read once per
// process, before the first client is made.
Sim* TheSim() {
  // A static local, so the simulator starts on the first call and both transport instances share
  // it. When it fails to start, this yields null, which SetUp asserts against.
  static std::unique_ptr<Sim> sim = [] {
    auto started = Sim::Start();
    if (!started) {
      ADD_FAILURE() << "simulator: " << started.error().message;
      return std::unique_ptr<Sim>();
    }
    setenv("QUILLOT_RPC_ENDPOINT", (*started)->Endpoint().c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillot-test-bus", 1);
    return std::move(*started);
  }();
  return sim.get();
}

std::string Cookies(std::initializer_list<std::int64_t> uids) {
  std::string text;
  // One line per account, holding yyuid, a per-uid guid and the canary as a secret, each line
  // ending in a newline.
  for (auto uid : uids)
    text += "yyuid=" + std::to_string(uid) + "; guid=g" + std::to_string(uid) +
            "; secret=" + kCanary + "\n";
  return text;
}

class FacadeIntegration : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    sim = TheSim();
    ASSERT_NE(sim, nullptr);
    // The simulator goes back to its default state, so stock sold or points spent in one test do
    // not carry into the next.
    auto reset = sim->Reset();
    ASSERT_TRUE(reset) << reset.error().message;
    app = std::make_unique<app::App>();
    emitter = std::make_shared<RecordingEmitter>();
    app->Startup(emitter);
  }

  void TearDown() override {
    if (!app) return;
    // The monitor is stopped and awaited before the logs are read. The app is destroyed before the
    // emitter is scanned, so anything emitted while it shuts down is checked too.
    app->StopMonitor();
    Eventually([&] { return !app->IsRunning(); });
    for (auto& e : app->GetLogs()) NoCanary(e.Message);
    app.reset();
    for (auto& [name, payload] : emitter->All()) NoCanary(payload.dump());
    for (auto& text : seen) NoCanary(text);
  }

  static void NoCanary(const std::string& text) {
    EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
  }

  app::Config Cfg(std::initializer_list<std::int64_t> uids) {
    app::Config c;
    // The transport comes from the test parameter, either "http" or "wss".
    c.Transport = GetParam();
    c.WSSHost = sim->WssHost();
    c.SID = 100;
    c.PID = 1;
    c.CookieText = Cookies(uids);
    c.Concurrency = 4;
    c.TimeoutSec = 10;
    c.Loops = 1;
    c.DelayMS = 50;
    return c;
  }

  // Keeps a result's JSON (or error) for the canary check.
  template <class T>
  const Result<T>& Keep(const Result<T>& r) {
    if (r)
      seen.push_back(nlohmann::ordered_json(*r).dump());
    else
      seen.push_back(r.error().message);
    return r;
  }

  // The flag clears before the "已停止" event goes out, so wait for both.
  bool Stopped(std::chrono::seconds limit = 30s) {
    // A stop counts only when the running flag is cleared and the last state emitted is not 运行中.
    return Eventually(
        [&] {
          auto states = emitter->States();
          return !app->IsRunning() && !states.empty() && states.back() != "运行中";
        },
        limit);
  }

  bool HasLog(std::string_view prefix) {
    for (auto& e : app->GetLogs())
      if (e.Message.starts_with(prefix)) return true;
    return false;
  }

  static std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  Sim* sim = nullptr;
  std::unique_ptr<app::App> app;
  std::shared_ptr<RecordingEmitter> emitter;
  std::vector<std::string> seen;
};

TEST_P(FacadeIntegration, OneShotOperations) {
  // The prize list is taken with the first account, 1001; the default state gives sid 100 two
  // prizes.
  auto prizes = Keep(app->ListPrizes(Cfg({1001, 1002})));
  ASSERT_TRUE(prizes) << prizes.error().message;
  EXPECT_EQ(prizes->UID, 1001);
  EXPECT_EQ(prizes->Status, 200);
  ASSERT_EQ(prizes->Prizes.size(), 2u);
  EXPECT_EQ(prizes->Prizes[1].Name, "限量礼包B");

  // Uid 4242 is unknown to the service, and it comes back with score 0 and no error rather than
  // failing the whole query.
  auto scores = Keep(app->QueryScores(Cfg({1001, 1002, 4242})));
  ASSERT_TRUE(scores) << scores.error().message;
  ASSERT_EQ(scores->size(), 3u);
  EXPECT_EQ((*scores)[0].Score, 1000);
  EXPECT_EQ((*scores)[1].Score, 50);
  EXPECT_EQ((*scores)[2].Score, 0);
  for (auto& s : *scores) EXPECT_TRUE(s.Error.empty()) << s.Error;

  auto exchanged = Keep(app->Exchange(Cfg({1001, 1002})));
  ASSERT_TRUE(exchanged) << exchanged.error().message;
  ASSERT_TRUE((*exchanged)[0].Resp);
  EXPECT_TRUE((*exchanged)[0].Resp->Success()) << (*exchanged)[0].Resp->Msg;
  ASSERT_TRUE((*exchanged)[1].Resp);
  // Account 1002 lacks the points; status 1004 comes back as the service sent it, not as an error.
  EXPECT_EQ((*exchanged)[1].Resp->Status, 1004);  // not enough points, returned as it came

  auto records = Keep(app->GetRecords(Cfg({1001, 1002})));
  ASSERT_TRUE(records) << records.error().message;
  ASSERT_TRUE((*records)[0].Records);
  ASSERT_EQ((*records)[0].Records->size(), 1u);
  EXPECT_EQ((*records)[0].Records->front().Name, "测试奖品A");
  EXPECT_TRUE((*records)[1].Records->empty());

  EXPECT_TRUE(HasLog("查询奖品完成: uid=1001 sid=100 count=2"));
  EXPECT_TRUE(HasLog("直接兑换完成: sid=100 pid=1 accounts=2"));

  // The cookie did reach the service, which logs only its length and digest.
  auto log = sim->LogFor("getUserScore");
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  EXPECT_EQ(log->dump().find(kCanary), std::string::npos);
  EXPECT_NE(log->dump().find(" bytes sha256:"), std::string::npos);

  auto bad = Cfg({1001});
  // The transport name must match exactly: a trailing space or a capital is refused, and the
  // message echoes the name as given.
  bad.Transport = "Tcp ";
  auto refused = Keep(app->QueryScores(bad));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "未知传输层: Tcp ");
}

TEST_P(FacadeIntegration, MonitorWaitsFindsByNameAndExchangesUntilSoldOut) {
  ASSERT_TRUE(sim->SetState(nlohmann::json::parse(R"({"activities":[{"sid":100,"prizes":[
      {"id":1,"name":"测试奖品A","new_score":100,"num":10,"left_num":10,"status":1},
      {"id":2,"name":"限量礼包B","score":500,"num":3,"left_num":3,"status":1}]}],
    "users":[{"uid":1001,"gain":100000},{"uid":1002,"gain":100000}],"records":[]})")));
  ASSERT_TRUE(sim->ClearLog());
  auto c = Cfg({1001, 1002});
  // With PID 0 the prize is found by name; 礼包 matches only 限量礼包B, which is id 2.
  c.PID = 0;
  c.Name = "礼包";
  c.Loops = 4;
  c.StopAfterSuccess = false;
  const std::int64_t start = UnixNow() + 2;
  // StartAt is given here as unix seconds, two seconds ahead, so the monitor logs that it is
  // waiting first.
  c.StartAt = std::to_string(start);
  ASSERT_TRUE(app->StartMonitor(c));
  EXPECT_TRUE(app->IsRunning());
  // A second start while the first one runs is refused with 监控已在运行.
  auto again = app->StartMonitor(c);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "监控已在运行");

  ASSERT_TRUE(Stopped());
  EXPECT_TRUE(HasLog("等待定时开始: "));
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"运行中", "已停止"}));

  int granted = 0, soldOut = 0;
  for (auto& r : emitter->Of(app::kEventMonitorResult)) {
    ASSERT_EQ(r["action"], "exchange") << r.dump();
    EXPECT_EQ(r["prize"]["id"], 2);
    if (r["exchange"]["status"] == 200) ++granted;
    if (r["exchange"]["status"] == 1003) ++soldOut;
  }
  EXPECT_EQ(granted, 3);
  // Two accounts over four loops make 8 exchange attempts. Stock is 3, so three are granted and
  // the other five get status 1003.
  EXPECT_EQ(soldOut, 8 - 3);
  auto state = sim->State();
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["activities"][0]["prizes"][1]["left_num"], 0);

  // Nothing reached the service before the start time.
  auto lists = sim->LogFor("getActPrizeList");
  ASSERT_TRUE(lists);
  // There is one list call per account per loop. The earliest call, compared in nanoseconds, is no
  // sooner than the start.
  ASSERT_EQ(lists->size(), 8u);
  EXPECT_GE((*lists)[0]["wall_ns"].get<std::int64_t>(), start * 1'000'000'000);
  for (auto& e : app->GetLogs()) EXPECT_NE(e.Level, "error") << e.Message;
}

TEST_P(FacadeIntegration, MonitorStopsAfterSuccess) {
  // Concurrency 1 sends 1002 first, and it fails; 1001 then succeeds in loop 1. StopAfterSuccess
  // ends the run there, which is why every result carries loop 1.
  auto c = Cfg({1002, 1001});  // 1002 cannot afford it, 1001 can
  c.PID = 1;
  c.Loops = 50;
  c.Concurrency = 1;
  c.StopAfterSuccess = true;
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Stopped());
  auto results = emitter->Of(app::kEventMonitorResult);
  int granted = 0;
  for (auto& r : results) {
    EXPECT_EQ(r["loop"], 1);
    if (r.contains("exchange") && r["exchange"]["status"] == 200) ++granted;
  }
  EXPECT_EQ(granted, 1);
  for (auto& e : app->GetLogs()) EXPECT_EQ(e.Message.find("监控结束异常"), std::string::npos);
}

TEST_P(FacadeIntegration, StopWhileWaiting) {
  auto c = Cfg({1001});
  // The start is ten minutes ahead, so the monitor is still waiting when StopMonitor comes 300 ms
  // later.
  c.StartAt = std::to_string(UnixNow() + 600);
  ASSERT_TRUE(app->StartMonitor(c));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app->StopMonitor());
  ASSERT_TRUE(Stopped());
  EXPECT_TRUE(HasLog("定时等待已取消"));
  EXPECT_EQ(emitter->States(), (std::vector<std::string>{"运行中", "已停止"}));
  auto lists = sim->LogFor("getActPrizeList");
  ASSERT_TRUE(lists);
  // A stop during the wait means no list call ever reached the service.
  EXPECT_TRUE(lists->empty());
}

TEST_P(FacadeIntegration, BindingsEndToEnd) {
  auto bindings = app::Bindings(*app);
  // The config makes a round trip through JSON and is passed as a one-element argument array, as
  // the page would send it.
  auto cfg = nlohmann::json::parse(nlohmann::ordered_json(Cfg({1001})).dump());
  for (auto& b : bindings) {
    if (b.name != "QueryScores") continue;
    auto r = b.call(nlohmann::json::array({cfg}));
    ASSERT_TRUE(r) << r.error().message;
    seen.push_back(r->dump());
    EXPECT_EQ((*r)[0]["score"], 1000);
  }
}

// The name generator turns each parameter into a test-name suffix: http or wss.
INSTANTIATE_TEST_SUITE_P(Transports, FacadeIntegration, ::testing::Values("http", "wss"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quillot::testing
