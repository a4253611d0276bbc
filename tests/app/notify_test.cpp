// Notifications end to end: grants from a monitor run reach a stand-in
// desktop service on a private bus and a loopback push recorder, grouped,
// without the cookie, and never holding up the run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../desktop/private_bus.hpp"
#include "app_fixture.hpp"
#include "app/bindings.hpp"
#include "http_recorder.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;

class NotifyTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    bus = std::make_unique<PrivateBus>(QUILLOT_STAND_IN_NOTIFICATIONS);
    ASSERT_TRUE(bus->Ready());
    // Read when the first notice goes out.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->Address().c_str(), 1);
  }
  void TearDown() override {
    AppFixture::TearDown();
    for (const auto& call : bus->Calls()) ExpectNoCanary(call);
  }
  void GrantEverything() {
    client->list = [](std::int64_t) { return Ok(PrizeList({Prize(5, "小黄鸭")})); };
    client->exchange = [](std::int64_t, std::int32_t) { return Ok(ExchangeResp(200, "兑换成功")); };
  }
  std::unique_ptr<PrivateBus> bus;
};

TEST_F(NotifyTest, GrantsAreGroupedAndSentBothWays) {
  Start();
  GrantEverything();
  HTTPRecorder rec;
  auto c = Cfg(2);
  c.NotifyURL = rec.Base() + "/push/{title}?desp={body}";
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Eventually([&] { return bus->Calls().size() >= 2 && rec.Requests().size() >= 2; }));

  auto calls = bus->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("兑换成功 2 个\tuid=100")) << calls[0];
  EXPECT_NE(calls[0].find("奖品=小黄鸭 时间="), std::string::npos);
  EXPECT_NE(calls[0].find(" 轮次=1\\nuid=100"), std::string::npos);
  EXPECT_TRUE(calls[1].starts_with("监控结束: 兑换成功 2 个\t")) << calls[1];

  auto reqs = rec.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // "兑换成功 2 个" percent-encoded into the path, the body into the query.
  EXPECT_TRUE(reqs[0].starts_with(
      "GET /push/%E5%85%91%E6%8D%A2%E6%88%90%E5%8A%9F%202%20%E4%B8%AA?desp=uid%3D100"))
      << reqs[0];
  for (const auto& r : reqs) ExpectNoCanary(r);

  auto shown = emitter->Of(app::kEventNotify);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["title"], "监控结束: 兑换成功 2 个");
}

TEST_F(NotifyTest, AStalledPushServiceNeverHoldsUpTheRun) {
  Start();
  GrantEverything();
  HTTPRecorder rec(/*stall=*/true);
  auto c = Cfg(1);
  c.NotifyURL = rec.Base() + "/{title}";
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Eventually([&] { return !app->IsRunning(); }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  // Given up after its 5 s limit, logged once, and not tried again.
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& e : Logs())
          if (e.Message.starts_with("通知 URL 失败: ")) return true;
        return false;
      },
      8s));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 4500ms);
  EXPECT_TRUE(Eventually([&] { return bus->Calls().size() == 2; }, 2s));
  EXPECT_LE(rec.Requests().size(), 2u);  // the grant and the summary, each once
}

TEST_F(NotifyTest, TestButtonUsesBothWaysAndBadAddressesAreRefused) {
  Start();
  HTTPRecorder rec;
  auto c = Cfg(1);
  c.NotifyURL = rec.Base() + "/t/{title}/{body}";
  auto outcome = app->TestNotify(c);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(nlohmann::ordered_json(*outcome).dump(), R"({"desktop":"","url":""})");
  EXPECT_EQ(bus->Calls(), std::vector<std::string>{"Quillot 测试通知\t通知设置可用"});
  ASSERT_EQ(rec.Requests().size(), 1u);
  EXPECT_TRUE(rec.Requests()[0].starts_with("GET /t/Quillot%20%E6%B5%8B"));
  EXPECT_TRUE(HasLog("info", "测试通知已发送"));

  // An address that could leak the texts in clear or change hosts is refused
  // wherever the settings are used, naming the key.
  c.NotifyURL = "http://push.example.com/{title}";
  for (auto err :
       {app->TestNotify(c).error(), app->StartMonitor(c).error(), app->QueryScores(c).error()})
    EXPECT_NE(err.message.find("notifyUrl"), std::string::npos) << err.message;
  EXPECT_FALSE(app->IsRunning());

  // Wrong type from the page: the settings' usual clear error.
  for (auto& b : app::Bindings(*app)) {
    if (b.name != "TestNotify") continue;
    auto r = b.call(nlohmann::json::parse(R"([{"notifyUrl": 5}])"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "参数错误: notifyUrl 应为文本");
  }
}

TEST_F(NotifyTest, MissingDesktopServiceIsReportedNotFatal) {
  Start();
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillot-test-bus", 1);
  HTTPRecorder rec;
  auto c = Cfg(1);
  c.NotifyURL = rec.Base() + "/{title}";
  auto outcome = app->TestNotify(c);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->Desktop.empty());
  EXPECT_EQ(outcome->URL, "");
  EXPECT_EQ(rec.Requests().size(), 1u);
  EXPECT_TRUE(HasLog("debug", "桌面通知失败: " + outcome->Desktop));
}

}  // namespace
}  // namespace quillot::testing
