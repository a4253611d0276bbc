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
