/*
 * Checks AsyncSemaphore on a Runtime thread pool. Concurrent holders never exceed the permit
 * count. An Acquire whose context ends fails with that context's error message and keeps no
 * permit, even when a permit was granted just as the context ended. A context that has already
 * ended fails even while permits are free. Each test then reads Available() to confirm that every
 * permit came back.
 */
#include "async/semaphore.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"

namespace quillot {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(AsyncSemaphore, NeverMoreThanPermitsInFlight) {
  Runtime rt(2);
  AsyncSemaphore sem(3);
  std::atomic<int> inFlight{0}, peak{0}, finished{0};
  auto ctx = Context::Background();
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          // A failed status means no permit was taken, so the task leaves without touching the
          // counters.
          auto st = co_await sem.Acquire(ctx);
          if (!st) co_return;
          // The final check that Available() is back to 3 relies on this permit being given back
          // when the coroutine ends.
          SemaphorePermit permit(sem);
          int now = ++inFlight;
          int seen = peak.load();
          // Raises peak to now unless another task already stored a higher value; on failure
          // compare_exchange_weak reloads seen and the loop tries again.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          co_await t.async_wait(asio::use_awaitable);
          --inFlight;
          ++finished;
        },
        asio::use_future));
  }
  // The 10 s bound turns a waiter that never gets a permit into a test failure instead of a hang.
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(finished.load(), 40);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.Available(), 3u);
}

TEST(AsyncSemaphore, WaiterGivesUpWhenItsContextEnds) {
  Runtime rt(2);
  AsyncSemaphore sem(1);
  auto background = Context::Background();
  // Takes the only permit, so the next Acquire has to wait until its 20 ms deadline.
  ASSERT_TRUE(BlockOn(rt.executor(), sem.Acquire(background)));

  auto ctx = Context::WithTimeout(background, 20ms);
  auto st = BlockOn(rt.executor(), sem.Acquire(ctx));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "context deadline exceeded");

  // The abandoned wait must not swallow the permit.
  sem.Release();
  EXPECT_EQ(sem.Available(), 1u);
  EXPECT_TRUE(BlockOn(rt.executor(), sem.Acquire(background)));
}

TEST(AsyncSemaphore, PermitGrantedAsTheContextEndsIsPassedOn) {
  Runtime rt(1);
  AsyncSemaphore sem(1);
  auto background = Context::Background();
  ASSERT_TRUE(BlockOn(rt.executor(), sem.Acquire(background)));

  auto ctx = Context::WithCancel(background);
  auto waiting = asio::co_spawn(rt.executor(), sem.Acquire(ctx), asio::use_future);
  BlockOn(rt.executor(), []() -> asio::awaitable<void> { co_return; }());  // waiter is queued

  // Hold the only io thread so the waiter sees its grant only after the cancel.
  std::promise<void> gate;
  asio::post(rt.executor(), [f = gate.get_future().share()] { f.wait(); });
  sem.Release();
  ctx->Cancel();
  gate.set_value();

  auto st = waiting.get();
  ASSERT_FALSE(st);
  // Cancellation wins over the grant that arrived while the thread was blocked, and Available() of
  // 1 shows the permit went back instead of being lost.
  EXPECT_EQ(st.error().message, "context canceled");
  EXPECT_EQ(sem.Available(), 1u);
}

TEST(AsyncSemaphore, EndedContextFailsEvenWithFreePermits) {
  Runtime rt(1);
  AsyncSemaphore sem(2);
  auto ctx = Context::WithCancel(Context::Background());
  ctx->Cancel();
  auto st = BlockOn(rt.executor(), sem.Acquire(ctx));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "context canceled");
  EXPECT_EQ(sem.Available(), 2u);
}

}  // namespace
}  // namespace quillot
