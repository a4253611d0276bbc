// Grouping of grants into notifications, and the summary at a run's end.
#include <gtest/gtest.h>

#include <thread>

#include "app/notifier.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;

// Collects delivered notices and their URLs under mu. WaitFor polls up to 200 times at 10 ms
// (about 2 s) and reports whether at least n have arrived.
struct Delivered {
  std::mutex mu;
  std::vector<std::pair<app::Notice, std::string>> all;
  std::vector<std::pair<app::Notice, std::string>> Get() {
    std::lock_guard lock(mu);
    return all;
  }
  bool WaitFor(std::size_t n) {
    for (int i = 0; i < 200; ++i) {
      if (Get().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// A grant of the named prize for loop and uid, stamped with the current time.
app::Grant G(std::int64_t loop, std::int64_t uid) {
  return {loop, uid, "小黄鸭", std::chrono::system_clock::now()};
}

TEST(Notifier, GrantsWithinTheWindowAreOneNotice) {
  Delivered d;
  // With a 300 ms window, the two grants below share one notice. The grant sent after delivery and
  // a 100 ms pause opens a second group. RunEnded then adds the summary of all 3.
  app::Notifier n(
      [&](const app::Notice& notice, const std::string& url) {
        std::lock_guard lock(d.mu);
        d.all.emplace_back(notice, url);
      },
      300ms);
  // The URL template passes unchanged to every delivery, including the summary.
  n.RunStarted("https://push.example/{title}");
  n.Granted(G(1, 1001));
  n.Granted(G(1, 1002));
  ASSERT_TRUE(d.WaitFor(1));
  std::this_thread::sleep_for(100ms);
  n.Granted(G(4, 1003));  // a later group
  ASSERT_TRUE(d.WaitFor(2));
  n.RunEnded();
  ASSERT_TRUE(d.WaitFor(3));

  auto all = d.Get();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first.Title, "兑换成功 2 个");
  EXPECT_NE(all[0].first.Body.find("uid=1001 奖品=小黄鸭 时间="), std::string::npos);
  EXPECT_NE(all[0].first.Body.find(" 轮次=1\nuid=1002"), std::string::npos);
  EXPECT_EQ(all[1].first.Title, "兑换成功");
  EXPECT_NE(all[1].first.Body.find("轮次=4"), std::string::npos);
  EXPECT_EQ(all[2].first.Title, "监控结束: 兑换成功 3 个");
  for (auto& [notice, url] : all) EXPECT_EQ(url, "https://push.example/{title}");
}

TEST(Notifier, RunEndSendsTheOpenGroupAtOnceAndNothingWithoutGrants) {
  Delivered d;
  app::Notifier n(
      [&](const app::Notice& notice, const std::string& url) {
        std::lock_guard lock(d.mu);
        d.all.emplace_back(notice, url);
      },
      10s);
  // A run with no grants ends with no notice. In the second run, the open group goes out at
  // RunEnded instead of after 10 s, followed by its summary.
  n.RunStarted("");
  n.RunEnded();
  n.RunStarted("");
  n.Granted(G(2, 1001));
  n.RunEnded();  // well before the window closes
  ASSERT_TRUE(d.WaitFor(2));
  auto all = d.Get();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first.Title, "兑换成功");
  EXPECT_EQ(all[1].first.Title, "监控结束: 兑换成功 1 个");
}

TEST(Notifier, ASlowDeliveryNeitherBlocksGrantsNorGrowsWithoutBound) {
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  auto n = std::make_unique<app::Notifier>(
      [&](const app::Notice&, const std::string&) {
        ++calls;
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(10ms);
      },
      0ms);
  n->RunStarted("");
  const auto begin = std::chrono::steady_clock::now();
  // 200 runs of grant plus end produce about 400 notices. All must be queued within 1 s without
  // blocking on delivery, and the overflow is counted by Dropped.
  for (int i = 0; i < 200; ++i) {
    n->Granted(G(i, 1001));
    n->RunEnded();
    n->RunStarted("");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_GT(n->Dropped(), 0u);
  release = true;
  n.reset();  // joins: the delivery in progress finishes, the rest is dropped
  // Delivery calls stay bounded by the queue cap plus two, however many notices were produced.
  EXPECT_LE(calls.load(), static_cast<int>(app::Notifier::kMaxQueued) + 2);
}

}  // namespace
}  // namespace quillot::testing
