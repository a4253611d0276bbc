#include "async/for_each_bounded.hpp"

#include <atomic>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"

namespace quillot {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Every item runs exactly once, never more than the limit at a time; a limit
// of 0 means one at a time.
TEST(ForEachBounded, RunsEveryItemWithinTheLimit) {
  Runtime rt(2);
  for (std::size_t limit : {0u, 1u, 3u, 50u}) {
    SCOPED_TRACE(limit);
    constexpr std::size_t kItems = 12;
    std::vector<std::atomic<int>> runs(kItems);
    std::atomic<std::size_t> inFlight{0}, peak{0};
    BlockOn(rt.executor(),
            ForEachBounded(Context::Background(), kItems, limit,
                           [&](std::size_t i) -> asio::awaitable<void> {
                             const std::size_t now = ++inFlight;
                             std::size_t seen = peak.load();
                             while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                             }
                             asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
                             co_await t.async_wait(asio::use_awaitable);
                             ++runs[i];
                             --inFlight;
                           }));
    for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_LE(peak.load(), limit == 0 ? 1 : limit);
    EXPECT_GE(peak.load(), 1u);
  }
}

// Stop after success: whichever item runs first ends the context; the items
// still waiting for their turn are skipped, and the call still returns.
TEST(ForEachBounded, ItemsWaitingWhenTheContextEndsAreSkipped) {
  Runtime rt(2);
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0};
  BlockOn(rt.executor(), ForEachBounded(ctx, 8, 1, [&](std::size_t) -> asio::awaitable<void> {
            if (ran++ == 0) ctx->Cancel();
            co_return;
          }));
  EXPECT_EQ(ran.load(), 1);
  // An ended context skips everything; no items returns at once.
  BlockOn(rt.executor(), ForEachBounded(ctx, 4, 2, [&](std::size_t) -> asio::awaitable<void> {
            ++ran;
            co_return;
          }));
  BlockOn(rt.executor(),
          ForEachBounded(Context::Background(), 0, 2, [&](std::size_t) -> asio::awaitable<void> {
            ++ran;
            co_return;
          }));
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace quillot
