// The first call aimed at the opening over an emulated network path, against
// the simulated service with its clock shifted: the service's own request
// log, on its own clock, says when each first call arrived. It must never be
// before the start; how soon after is a benchmark figure, except for starts
// a few seconds ahead, where a reading that overran would make it a second.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "../sniper/scripted_client.hpp"
#include "app/app.hpp"
#include "core/time_text.hpp"
#include "recording_emitter.hpp"
#include "support/sim.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::Sim;

constexpr std::int64_t kShiftMs = 2345;

std::string Rfc3339Ms(std::int64_t unixMs) {
  return FormatTimeMillis(std::chrono::system_clock::time_point(std::chrono::milliseconds(unixMs)),
                          Zone::kUTC, "%Y-%m-%dT%H:%M:%S") +
         "Z";
}

std::int64_t UnixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr const char* kState = R"({"activities":[{"sid":100,"prizes":[
    {"id":1,"name":"小黄鸭","new_score":100,"num":50,"left_num":50,"status":1}]}],
  "users":[{"uid":1001,"gain":100000},{"uid":1002,"gain":100000},{"uid":1003,"gain":100000}],
  "records":[]})";

class AimedArrival : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Sim::Start();
    ASSERT_TRUE(started) << started.error().message;
    sim_ = std::move(*started);
    // The clock probes go to the simulator's endpoint.
    setenv("QUILLOT_RPC_ENDPOINT", sim_->Endpoint().c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillot-test-bus", 1);
  }
  static void TearDownTestSuite() { sim_.reset(); }
  static inline std::unique_ptr<Sim> sim_;
};

TEST_F(AimedArrival, EveryFirstCallReachesTheServiceAtOrAfterTheStart) {
  struct Case {
    const char* transport;
    bool direct;
    const char* firstCall;
  } cases[] = {
      {"http", false, "getActPrizeList"},
      {"wss", true, "scoreExchangePrize"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.transport);
    ASSERT_TRUE(sim_->Reset());
    ASSERT_TRUE(sim_->Control("PUT", "/path",
                              {{"up_ms", 8}, {"down_ms", 8}, {"jitter_ms", 2}, {"seed", 7}}));
    ASSERT_TRUE(sim_->Control("PUT", "/clock", {{"offset_ms", kShiftMs}}));
    ASSERT_TRUE(sim_->SetState(nlohmann::json::parse(kState)));
    ASSERT_TRUE(sim_->ClearLog());

    app::App app;
    auto emitter = std::make_shared<RecordingEmitter>();
    app.Startup(emitter);
    app::Config c;
    c.Transport = k.transport;
    c.WSSHost = sim_->WssHost();
    c.SID = 100;
    c.PID = 1;
    c.CookieText = "yyuid=1001\nyyuid=1002\nyyuid=1003\n";
    c.Loops = 1;
    c.DelayMS = 10;
    c.Concurrency = 3;
    c.StopAfterSuccess = false;
    c.DirectExchange = k.direct;
    c.SyncClock = true;
    c.AimArrival = true;
    c.TimeoutSec = 10;
    // In the service's time, far enough ahead for both clock readings.
    const std::int64_t startMs = UnixMsNow() + kShiftMs + 8000;
    c.StartAt = Rfc3339Ms(startMs);
    ASSERT_TRUE(app.StartMonitor(c));
    ASSERT_TRUE(Eventually([&] { return !app.IsRunning(); }, 40s));

    auto firsts = sim_->LogFor(k.firstCall);
    ASSERT_TRUE(firsts);
    ASSERT_EQ(firsts->size(), 3u);  // one first call per account
    for (const auto& e : *firsts)
      EXPECT_GE(e["service_ns"].get<std::int64_t>(), startMs * 1'000'000)
          << "early by " << (startMs * 1'000'000 - e["service_ns"].get<std::int64_t>()) / 1e6
          << " ms";

    bool logged = false;
    for (const auto& e : emitter->Of(app::kEventLog))
      logged |= e.value("message", "").starts_with("路径延迟: 往返 p50 ");
    EXPECT_TRUE(logged);
    auto summary = emitter->Of(app::kEventMonitorSummary);
    ASSERT_EQ(summary.size(), 1u);
    // Whatever the noise, a round trip over the path is at least its two ways.
    ASSERT_TRUE(summary[0]["rttMs"].is_number());
    EXPECT_GE(summary[0]["rttMs"].get<double>(), 16.0);
    EXPECT_TRUE(summary[0]["aimLeadMs"].is_number());
  }
  ASSERT_TRUE(sim_->Reset());
}

// Started a few seconds before the opening, as users do, over a 15 ms path
// each way: the clock reading plans itself back from the start and never
// holds the first call back. Each case is a new program, with no reading
// kept from before. The first call reaches the service at or after the start
// on its clock, and no later than the doubt of the reading it went by; the
// margin is for a busy machine's scheduling and for the closest start, whose
// aim comes from the coarse rounds alone (a bracket some 25-50 ms wide), far
// below the second a start missed by the reading cost.
TEST_F(AimedArrival, AStartSecondsAheadStillArrivesOnTime) {
  constexpr std::int64_t kMarginMs = 150;
  for (const std::int64_t aheadMs : {1500, 2500, 3500, 6000}) {
    SCOPED_TRACE(aheadMs);
    ASSERT_TRUE(sim_->Reset());
    ASSERT_TRUE(sim_->Control("PUT", "/path",
                              {{"up_ms", 15}, {"down_ms", 15}, {"jitter_ms", 2}, {"seed", 11}}));
    ASSERT_TRUE(sim_->Control("PUT", "/clock", {{"offset_ms", kShiftMs}}));
    ASSERT_TRUE(sim_->SetState(nlohmann::json::parse(kState)));
    ASSERT_TRUE(sim_->ClearLog());

    app::App app;
    auto emitter = std::make_shared<RecordingEmitter>();
    app.Startup(emitter);
    app::Config c;
    c.Transport = "http";
    c.SID = 100;
    c.PID = 1;
    c.CookieText = "yyuid=1001\nyyuid=1002\nyyuid=1003\n";
    c.Loops = 1;
    c.DelayMS = 10;
    c.Concurrency = 3;
    c.StopAfterSuccess = false;
    c.SyncClock = true;
    c.AimArrival = true;
    c.TimeoutSec = 10;
    // The opening, in the service's time, aheadMs from now.
    const std::int64_t startMs = UnixMsNow() + kShiftMs + aheadMs;
    c.StartAt = Rfc3339Ms(startMs);
    ASSERT_TRUE(app.StartMonitor(c));
    ASSERT_TRUE(Eventually([&] { return !app.IsRunning(); }, 40s));

    bool read = false;
    for (const auto& e : emitter->Of(app::kEventLog)) {
      const auto m = e.value("message", "");
      read |= m.starts_with("服务器时间偏差: ");
      EXPECT_FALSE(m.starts_with("对时未完成")) << m;
    }
    ASSERT_TRUE(read);
    const auto progress = emitter->Of(app::kEventMonitorProgress);
    ASSERT_FALSE(progress.empty());
    ASSERT_TRUE(progress.back()["uncertaintyMs"].is_number());
    const double doubtMs = progress.back()["uncertaintyMs"].get<double>();

    auto firsts = sim_->LogFor("getActPrizeList");
    ASSERT_TRUE(firsts);
    ASSERT_EQ(firsts->size(), 3u);
    std::int64_t earliest = std::numeric_limits<std::int64_t>::max();
    for (const auto& e : *firsts) {
      const auto late = e["service_ns"].get<std::int64_t>() - startMs * 1'000'000;
      EXPECT_GE(late, 0) << "early by " << -late / 1e6 << " ms";
      earliest = std::min(earliest, late);
    }
    EXPECT_LE(earliest / 1e6, doubtMs + kMarginMs) << "doubt " << doubtMs << " ms";
  }
  ASSERT_TRUE(sim_->Reset());
}

}  // namespace
}  // namespace quillot::testing
