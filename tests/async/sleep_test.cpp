/*
 * Checks that SleepFor on a Runtime lasts at least its duration under a background context. It
 * ends early when its context times out or was canceled beforehand. It also always completes when
 * its timer and a cancel race on a four-thread pool.
 */
#include "async/sleep.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"

namespace quillot {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the wall clock cannot affect the measured time.
Clock::duration Timed(Runtime& rt, const ContextPtr& ctx, std::chrono::nanoseconds d) {
  const auto start = Clock::now();
  BlockOn(rt.executor(), SleepFor(ctx, d));
  return Clock::now() - start;
}

TEST(SleepFor, EndsAtItsTimeOrWhenTheContextEnds) {
  Runtime rt(2);
  EXPECT_GE(Timed(rt, Context::Background(), 30ms), 30ms);

  auto cut = Context::WithTimeout(Context::Background(), 20ms);
  // A 10 s bound, far below the requested hour, shows the sleep ended with the context and not
  // with its timer.
  EXPECT_LT(Timed(rt, cut, 1h), 10s);
  EXPECT_TRUE(cut->Done());

  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  EXPECT_LT(Timed(rt, ended, 1h), 10s);
}

// The timer and the context ending at the same moment on different threads
// of the pool: the race detector stage sees any unsynchronised cancellation.
TEST(SleepFor, TimerAndContextEndingTogetherOnAPool) {
  Runtime rt(4);
  for (int round = 0; round < 300; ++round) {
    auto ctx = Context::WithCancel(Context::Background());
    auto slept = asio::co_spawn(rt.executor(), SleepFor(ctx, 200us), asio::use_future);
    // Waits between 150 and 249 µs across rounds, so the cancel lands before, near or after the
    // 200 µs timer.
    std::this_thread::sleep_for(std::chrono::microseconds(150 + round % 100));
    ctx->Cancel();
    ASSERT_EQ(slept.wait_for(5s), std::future_status::ready) << "round " << round;
  }
}

}  // namespace
}  // namespace quillot
