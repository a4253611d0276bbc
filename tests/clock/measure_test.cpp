// Measuring the service's clock against activity-sim on loopback, with its
// clock shifted either way; the sampling must call nothing and carry no cookie.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/runtime.hpp"
#include "clock/service_clock.hpp"
#include "support/sim.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::Sim;

class MeasureClock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Sim::Start();
    ASSERT_TRUE(started) << started.error().message;
    sim_ = std::move(*started);
  }
  static void TearDownTestSuite() { sim_.reset(); }

  Result<clock::ClockReading> Measure(const std::string& endpoint) {
    Runtime rt(1);
    auto ctx = Context::WithTimeout(Context::Background(), 10s);
    return BlockOn(rt.executor(), clock::MeasureServiceClock(ctx, {endpoint, 40, 3000ms}));
  }

  static inline std::unique_ptr<Sim> sim_;
};

TEST_F(MeasureClock, FindsTheShiftWithinTwentyMilliseconds) {
  for (std::int64_t shift : {2345, -987}) {
    SCOPED_TRACE(shift);
    ASSERT_TRUE(sim_->Control("PUT", "/clock", {{"offset_ms", shift}}));
    ASSERT_TRUE(sim_->ClearLog());
    const auto began = std::chrono::steady_clock::now();
    auto r = Measure(sim_->Endpoint());
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NEAR(r->Offset.count() / 1000.0, static_cast<double>(shift), 20.0);
    EXPECT_LE(r->Uncertainty, 20ms);
    EXPECT_LE(r->Samples, 40);
    EXPECT_LT(took, 3500ms);

    auto log = sim_->Log();
    ASSERT_TRUE(log);
    EXPECT_LE(log->size(), 40u);
    for (const auto& e : *log) {
      EXPECT_EQ(e["method"], "GET");
      EXPECT_EQ(e["function"], "");  // no activity call
      EXPECT_FALSE(e["headers"].contains("Cookie"));
      EXPECT_NEAR((e["service_ns"].get<double>() - e["wall_ns"].get<double>()) / 1e6,
                  static_cast<double>(shift), 0.001);
    }
  }
  ASSERT_TRUE(sim_->Control("PUT", "/clock", {{"offset_ms", 0}}));
}

// Given an end on the service's clock, a reading (the aim's dense rounds
// included) ends before it, however little time that leaves, and what it
// found still holds the truth within its doubt. The margin is for a busy
// machine's scheduling; a reading that ignored its end would overrun by
// seconds.
TEST_F(MeasureClock, AReadingEndsBeforeTheEndItIsGiven) {
  constexpr std::int64_t kShift = 2345;
  ASSERT_TRUE(sim_->Control("PUT", "/clock", {{"offset_ms", kShift}}));
  for (const auto window : {400ms, 1200ms, 2500ms}) {
    SCOPED_TRACE(window.count());
    Runtime rt(1);
    clock::ClockOptions o{sim_->Endpoint(), 40, 3000ms};
    o.AimArrival = true;
    const auto began = clock::WallClock::now();
    o.EndBefore = began + std::chrono::milliseconds(kShift) + window;
    auto r = BlockOn(rt.executor(), clock::MeasureServiceClock(
                                        Context::WithTimeout(Context::Background(), 10s), o));
    const auto took = clock::WallClock::now() - began;
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_LE(took, window + 100ms);
    EXPECT_LE(std::abs(r->Offset.count() - kShift * 1000), r->Uncertainty.count() + 1000);
  }
  // An end already past leaves no time for any answer.
  Runtime rt(1);
  clock::ClockOptions o{sim_->Endpoint(), 40, 3000ms};
  o.EndBefore = clock::WallClock::now() - 1s;
  auto none = BlockOn(rt.executor(), clock::MeasureServiceClock(Context::Background(), o));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorCode::kDeadline));
  ASSERT_TRUE(sim_->Control("PUT", "/clock", {{"offset_ms", 0}}));
}

TEST_F(MeasureClock, NoServiceIsAClearErrorInTime) {
  // A port that was just free: nobody answers there.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const auto began = std::chrono::steady_clock::now();
  auto r = Measure("https://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("服务器未返回可用的时间")) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3500ms);

  auto bad = Measure("http://127.0.0.1/");
  ASSERT_FALSE(bad);
}

TEST_F(MeasureClock, ControlRefusesABadOffset) {
  for (const char* body : {R"({"offset_ms":"5"})", R"({"offset_ms":86400001})", R"({})",
                           R"({"offset_ms":18446744073709551615})", R"([1])"}) {
    auto r = testsupport::ControlRequest(sim_->ControlPort(), sim_->ControlToken(), "PUT", "/clock",
                                         nlohmann::json::parse(body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
  }
  auto now = sim_->Control("GET", "/clock");
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["offset_ms"], 0);
}

}  // namespace
}  // namespace quillot::testing
