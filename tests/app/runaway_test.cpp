// A run that kept exchanging after a grant would spend the user's points:
// against the simulated service, with concurrency 1, a grant ends the run and
// the service's own request log shows exactly the calls that were needed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../sniper/scripted_client.hpp"
#include "app/accounts.hpp"
#include "app/app.hpp"
#include "recording_emitter.hpp"
#include "sniper/sniper.hpp"
#include "support/sim.hpp"
#include "transport/http_client.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::Sim;

// The simulator is started once per test binary and shared by every test, which is why SetUp
// resets it each time; if the start fails the pointer is null and SetUp's assertion stops the
// test.
Sim* TheSim() {
  static std::unique_ptr<Sim> sim = [] {
    auto started = Sim::Start();
    if (!started) {
      ADD_FAILURE() << "simulator: " << started.error().message;
      return std::unique_ptr<Sim>();
    }
    // The environment is changed only after a successful start: QUILLOT_RPC_ENDPOINT names this
    // simulator before any App is built, and the system bus points at a path that does not exist.
    setenv("QUILLOT_RPC_ENDPOINT", (*started)->Endpoint().c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillot-test-bus", 1);
    return std::move(*started);
  }();
  return sim.get();
}

// Builds n lines holding only yyuid and guid, for uids 1001 upward; for n = 3 that is 1001, 1002
// and 1003, the three users kState gives points to.
std::string Cookies(int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += "yyuid=" + std::to_string(1001 + i) + "; guid=g" + std::to_string(1001 + i) + "\n";
  return text;
}

// Plenty in stock and points for everyone: only stop-after-success ends the run.
constexpr const char* kState = R"({"activities":[{"sid":100,"prizes":[
    {"id":1,"name":"小黄鸭","new_score":100,"num":50,"left_num":50,"status":1}]}],
  "users":[{"uid":1001,"gain":100000},{"uid":1002,"gain":100000},{"uid":1003,"gain":100000}],
  "records":[]})";

class Runaway : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = TheSim();
    ASSERT_NE(sim, nullptr);
    // Reset comes before SetState so the state set here is not wiped; ClearLog comes last, so
    // nothing done before it is counted by the test.
    ASSERT_TRUE(sim->Reset());
    ASSERT_TRUE(sim->SetState(nlohmann::json::parse(kState)));
    ASSERT_TRUE(sim->ClearLog());
  }
  std::size_t Count(std::string_view fn) {
    auto log = sim->LogFor(fn);
    // An unreadable log gives 999, so a count assertion fails instead of passing as zero.
    return log ? log->size() : 999;
  }
  Sim* sim = nullptr;
};

TEST_F(Runaway, RunnerStopsAtTheFirstGrant) {
  auto accounts = app::parseAccounts(Cookies(3));
  ASSERT_TRUE(accounts);
  Runtime rt(2);
  sniper::Runner runner;
  runner.Client = transport::NewHTTPClient(nullptr);
  std::atomic<int> reports{0};
  // The runner's callback bumps an atomic counter because it may be called from the runtime's
  // threads, not the test's.
  auto st = BlockOn(rt.executor(), runner.Run(Context::Background(), *accounts, {1, ""},
                                              {100, 5, 10ms, 1, /*StopAfterSuccess=*/true},
                                              [&](const sniper::Result&) { ++reports; }));
  EXPECT_FALSE(st);  // ended by the grant, not by running out of loops
  EXPECT_EQ(Count("getActPrizeList"), 1u);
  EXPECT_EQ(Count("scoreExchangePrize"), 1u);
  EXPECT_EQ(reports.load(), 1);
  auto state = sim->State();
  ASSERT_TRUE(state);
  // left_num goes from kState's 50 to 49: the simulated stock lost exactly one unit.
  EXPECT_EQ((*state)["activities"][0]["prizes"][0]["left_num"], 49);
}

TEST_F(Runaway, MonitorStopsAtTheFirstGrantAlsoWhenExchangingDirectly) {
  // Both passes share one simulator; ClearLog keeps the counts per pass, while the stock left by
  // the first pass is not restored.
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "listed");
    ASSERT_TRUE(sim->ClearLog());
    app::App app;
    auto emitter = std::make_shared<RecordingEmitter>();
    app.Startup(emitter);
    app::Config c;
    c.Transport = "http";
    c.SID = 100;
    c.PID = 1;
    c.CookieText = Cookies(3);
    c.Loops = 5;
    c.DelayMS = 10;
    c.Concurrency = 1;
    c.StopAfterSuccess = true;
    c.DirectExchange = direct;
    c.TimeoutSec = 10;
    ASSERT_TRUE(app.StartMonitor(c));
    // The monitor must stop on its own, within 30 s, since nothing here calls StopMonitor.
    ASSERT_TRUE(Eventually([&] { return !app.IsRunning(); }, 30s));
    EXPECT_EQ(Count("getActPrizeList"), direct ? 0u : 1u);
    EXPECT_EQ(Count("scoreExchangePrize"), 1u);
    auto results = emitter->Of(app::kEventMonitorResult);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["exchange"]["status"], 200);
    auto summary = emitter->Of(app::kEventMonitorSummary);
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["granted"], 1);
    // In both passes, attempts equals the list calls plus the exchange calls counted above: 1 + 1
    // when listed, 0 + 1 when exchanging directly.
    EXPECT_EQ(summary[0]["attempts"], direct ? 1 : 2);
  }
}

}  // namespace
}  // namespace quillot::testing
