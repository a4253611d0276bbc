// The program's own bridge and facade against the simulated service: quick
// calls are never queued behind account calls that the service holds up.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_client.hpp"
#include "app/app.hpp"
#include "app/bindings.hpp"
#include "shell/bridge.hpp"
#include "support/sim.hpp"

namespace quillot::shell {
namespace {

using testing::HttpReply;
using testing::Send;

TEST(CapacityTest, QuickCallsAnswerWhileTenAccountCallsAreHeld) {
  auto sim = testsupport::Sim::Start();
  ASSERT_TRUE(sim) << sim.error().message;
  setenv("QUILLOT_RPC_ENDPOINT", (*sim)->Endpoint().c_str(), 1);
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillot-test-bus", 1);
  // The two calls queued behind the eight held ones finish after twice this,
  // within the test client's ten seconds.
  constexpr int kHeldMs = 3000;
  auto fault =
      (*sim)->Fault({{"kind", "delay"}, {"function", "getUserScore"}, {"delay_ms", kHeldMs}});
  ASSERT_TRUE(fault) << fault.error().message;

  app::App app;
  BridgeOptions options;
  options.bindings = app::Bindings(app);
  auto started = Bridge::Start(std::move(options));
  ASSERT_TRUE(started) << started.error().message;
  auto& bridge = *started;
  auto call = [&](const std::string& op, const std::string& body) {
    return Send(bridge->Port(), {.method = "POST",
                                 .target = "/api/call/" + op,
                                 .headers = {{"Authorization", "Bearer " + bridge->Token()}},
                                 .body = body});
  };

  const std::string config =
      nlohmann::json::array(
          {{{"transport", "http"}, {"sid", 100}, {"pid", 1}, {"cookieText", "yyuid=1001"}}})
          .dump();
  std::vector<HttpReply> held(10);
  std::vector<std::thread> callers;
  for (auto& reply : held) callers.emplace_back([&] { reply = call("QueryScores", config); });
  // Every worker is taken and two calls queue behind them.
  bool waiting = false;
  for (int i = 0; i < 300 && !waiting; ++i) {
    auto log = (*sim)->LogFor("getUserScore");
    waiting = log && log->size() >= 8 && bridge->PendingCalls() == 10;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting) << "the ten calls never reached the service";

  struct Case {
    const char* op;
    const char* body;
    const char* want;
  } cases[] = {
      {"StopMonitor", "[]", R"({"result":false})"},
      {"IsRunning", "[]", R"({"result":false})"},
      {"DefaultConfig", "[]", nullptr},
      {"PreviewAccounts", R"(["yyuid=1001"])", nullptr},
      {"GetLogs", "[]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const auto before = std::chrono::steady_clock::now();
    auto reply = call(c.op, c.body);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(reply.status, 200);
    if (c.want) {
      EXPECT_EQ(reply.body, c.want);
    }
    // Queued, it would answer only once the service lets the calls go.
    EXPECT_LT(took, std::chrono::milliseconds(kHeldMs / 5));
    std::printf("%s answered in %lld ms\n", c.op,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  for (auto& t : callers) t.join();
  for (const auto& reply : held) EXPECT_NE(reply.body.find("\"result\""), std::string::npos);
}

}  // namespace
}  // namespace quillot::shell
