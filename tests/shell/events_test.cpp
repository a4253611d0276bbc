// The event stream: who may subscribe, that every subscriber gets every event
// whole and in order, and that a subscriber that stops reading never holds
// the facade up.
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_client.hpp"
#include "shell/bridge.hpp"
#include "shell/event_hub.hpp"

namespace quillot::shell {
namespace {

using testing::EventClient;
using ojson = nlohmann::ordered_json;

// Subscriptions are registered on the server's thread after the handshake
// answer has gone out; wait (boundedly) until they are in place.
bool WaitForSubscribers(const EventHub& hub, std::size_t n) {
  for (int i = 0; i < 1000; ++i) {
    if (hub.SubscriberCount() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::unique_ptr<Bridge> StartBridge(EventHub::Limits limits = {}) {
  BridgeOptions options;
  options.events = std::make_shared<EventHub>(limits);
  auto started = Bridge::Start(std::move(options));
  EXPECT_TRUE(started);
  return started ? std::move(*started) : nullptr;
}

TEST(EventsTest, SubscribersNeedTheTokenAndOurOrigin) {
  auto bridge = StartBridge();
  ASSERT_TRUE(bridge);
  const auto port = bridge->Port();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  const std::string token = bridge->Token();
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string target;
    Headers headers;
    int status;  // 0: accepted
  } cases[] = {
      {"no token", "/api/events", {}, 401},
      {"wrong token", "/api/events?token=" + std::string(64, '0'), {}, 401},
      {"foreign origin", "/api/events?token=" + token, {{"Origin", "http://evil.example"}}, 403},
      {"foreign host", "/api/events?token=" + token, {{"Host", "evil.example"}}, 403},
      {"token in the query", "/api/events?token=" + token, {{"Origin", own}}, 0},
      {"token in the header", "/api/events", {{"Authorization", "Bearer " + token}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int refused = 0;
    auto client = EventClient::Connect(port, c.target, c.headers, &refused);
    EXPECT_EQ(client.has_value(), c.status == 0);
    EXPECT_EQ(refused, c.status);
  }
}

TEST(EventsTest, EveryEventReachesEverySubscriberWholeAndInOrder) {
  auto bridge = StartBridge();
  ASSERT_TRUE(bridge);
  const std::string target = "/api/events?token=" + bridge->Token();
  auto first = EventClient::Connect(bridge->Port(), target);
  auto second = EventClient::Connect(bridge->Port(), target);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(WaitForSubscribers(*bridge->Events(), 2));

  ojson entry;
  entry["time"] = "12:00:00.000";
  entry["level"] = "info";
  entry["message"] = "完成";
  // Several threads emit at once, as the facade's tasks do.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ojson data;
        data["thread"] = t;
        data["seq"] = i;
        bridge->Events()->emit("gui:monitor-result", data);
      }
    });
  }
  for (auto& e : emitters) e.join();
  bridge->Events()->emit("gui:log", entry);
  // A service text with broken UTF-8 still arrives, with the bad byte replaced.
  bridge->Events()->emit("gui:log", ojson("bad \xff byte"));

  for (auto* client : {&*first, &*second}) {
    std::vector<int> next(kThreads, 0);
    for (int n = 0; n < kThreads * kEach; ++n) {
      auto text = client->Read();
      ASSERT_TRUE(text);
      auto message = ojson::parse(*text);
      ASSERT_EQ(message["event"], "gui:monitor-result");
      const int t = message["data"]["thread"];
      EXPECT_EQ(message["data"]["seq"], next[t]++);
    }
    auto last = client->Read();
    ASSERT_TRUE(last);
    EXPECT_EQ(
        *last,
        R"({"event":"gui:log","data":{"time":"12:00:00.000","level":"info","message":"完成"}})");
    auto broken = client->Read();
    ASSERT_TRUE(broken);
    EXPECT_EQ(*broken, "{\"event\":\"gui:log\",\"data\":\"bad \xEF\xBF\xBD byte\"}");
  }
}

TEST(EventsTest, ASubscriberThatStopsReadingIsDroppedWithoutBlockingEmit) {
  auto bridge = StartBridge({.maxMessages = 64, .maxBytes = 1u << 20});
  ASSERT_TRUE(bridge);
  const std::string target = "/api/events?token=" + bridge->Token();
  auto stalled = EventClient::Connect(bridge->Port(), target);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(WaitForSubscribers(*bridge->Events(), 1));

  // 25 MB, more than the loopback socket buffers hold: an emit that waited
  // for this subscriber would never finish.
  const ojson big = std::string(64 * 1024, 'x');
  for (int i = 0; i < 400; ++i) bridge->Events()->emit("gui:log", big);
  EXPECT_EQ(bridge->Events()->SubscriberCount(), 0u);

  // The stalled page finds its connection closed after what was in flight.
  int received = 0;
  while (stalled->Read()) ASSERT_LT(++received, 400);

  // A page that subscribes afresh gets events again.
  auto fresh = EventClient::Connect(bridge->Port(), target);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(WaitForSubscribers(*bridge->Events(), 1));
  bridge->Events()->emit("gui:monitor-state", ojson{{"running", false}});
  auto text = fresh->Read();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"event":"gui:monitor-state","data":{"running":false}})");
}

TEST(EventsTest, StoppingTheBridgeEndsSubscriptionsAndLaterEventsAreIgnored) {
  auto bridge = StartBridge();
  ASSERT_TRUE(bridge);
  auto client = EventClient::Connect(bridge->Port(), "/api/events?token=" + bridge->Token());
  ASSERT_TRUE(client);
  ASSERT_TRUE(WaitForSubscribers(*bridge->Events(), 1));
  auto hub = bridge->Events();
  bridge->Stop();
  hub->emit("gui:log", ojson("after stop"));
  EXPECT_FALSE(client->Read());
  bridge.reset();
  hub->emit("gui:log", ojson("after destruction"));
}

}  // namespace
}  // namespace quillot::shell
