/*
 * Tests for Context. Cancellation flows from a parent to its children and never upward. Deadlines
 * fire on their own and take the earlier of parent and child. OnDone callbacks run once and are
 * unregistered when their registration is dropped. Wait is an awaitable that can race other
 * operations on a Runtime. Each test builds a small tree with Background, WithCancel, WithTimeout
 * or WithDeadline and checks Done and the Err message.
 */
#include "async/context.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.hpp"

namespace quillot {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Cancelling the middle of a four-level chain ends the child and the grandchild, while the parent
// and the root stay live and the root reports no error.
TEST(Context, CancelEndsChildrenButNotParent) {
  auto root = Context::Background();
  auto parent = Context::WithCancel(root);
  auto child = Context::WithCancel(parent);
  auto grandchild = Context::WithTimeout(child, 1h);

  child->Cancel();
  EXPECT_FALSE(parent->Done());
  ASSERT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err()->message, "context canceled");

  child->Cancel();  // a second cancel changes nothing
  EXPECT_EQ(child->Err()->message, "context canceled");
  EXPECT_FALSE(root->Err().has_value());
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto parent = Context::WithCancel(Context::Background());
  parent->Cancel();
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err()->message, "context canceled");
}

// Nothing waits on the contexts. The parent's 30ms deadline still ends the child, and polling 200
// times at 5ms gives it about a second. The OnDone callback must have counted exactly one firing.
TEST(Context, DeadlineFiresWithoutAnyWaiterAndPropagates) {
  auto parent = Context::WithTimeout(Context::Background(), 30ms);
  auto child = Context::WithCancel(parent);
  auto longer = Context::WithTimeout(parent, 1h);
  // longer asks for 1h but inherits the parent's 30ms, so both report the same deadline.
  EXPECT_EQ(longer->Deadline(), parent->Deadline());  // the earlier deadline wins

  std::atomic<int> fired{0};
  auto registration = child->OnDone([&] { fired++; });
  for (int i = 0; i < 200 && !child->Done(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(child->Done());
  EXPECT_EQ(child->Err()->message, "context deadline exceeded");
  EXPECT_EQ(fired.load(), 1);
}

TEST(Context, PastDeadlineEndsAtOnce) {
  // A null parent is accepted here, and a deadline one second in the past ends the context as it
  // is created.
  auto ctx = Context::WithDeadline(nullptr, Context::Clock::now() - 1s);
  EXPECT_EQ(ctx->Err()->message, "context deadline exceeded");
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  auto ctx = Context::WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  auto keep = ctx->OnDone([&] { kept++; });
  {
    // This registration is destroyed at the closing brace, so the later Cancel never runs its
    // callback.
    auto drop = ctx->OnDone([&] { dropped++; });
  }
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  auto after = ctx->OnDone([&] { late++; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

// The owner of a registration may destroy what the callback captured (an
// io_context among them) as soon as the registration is gone.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  // Cancel runs the callback on another thread, where it blocks on release. Reset must still be
  // pending after 50ms. Once release is set, the captured int has been freed, since the callback
  // held the last copy.
  auto ctx = Context::WithCancel(Context::Background());
  std::promise<void> started, release;
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  auto registration = ctx->OnDone([captured, &started, f = release.get_future().share()] {
    started.set_value();
    f.wait();
  });
  captured.reset();
  std::thread canceller([&] { ctx->Cancel(); });
  started.get_future().wait();
  auto dropped = std::async(std::launch::async, [&] { registration.Reset(); });
  EXPECT_EQ(dropped.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  dropped.wait();
  EXPECT_TRUE(watch.expired());
  canceller.join();
}

TEST(Context, WaitCompletesWhenCancelledFromAnotherThread) {
  Runtime rt(2);
  // Fifty rounds, half with a 1ms pause, try both orders of Cancel against the coroutine reaching
  // Wait. Each round must finish within 2s.
  for (int round = 0; round < 50; ++round) {
    auto ctx = Context::WithCancel(Context::Background());
    auto waited = asio::co_spawn(rt.executor(), ctx->Wait(), asio::use_future);
    if (round % 2) std::this_thread::sleep_for(1ms);
    ctx->Cancel();
    ASSERT_EQ(waited.wait_for(2s), std::future_status::ready) << "round " << round;
  }
}

TEST(Context, WaitRacesAnOperation) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2);
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  auto start = std::chrono::steady_clock::now();
  auto done = BlockOn(rt.executor(), [](ContextPtr c) -> asio::awaitable<bool> {
    asio::steady_timer slow(co_await asio::this_coro::executor, 10s);
    auto result = co_await (slow.async_wait(asio::use_awaitable) || c->Wait());
    // Index 1 is the Wait branch of the || race, so true means the 20ms timeout ended the race
    // before the 10s timer.
    co_return result.index() == 1;
  }(ctx));
  EXPECT_TRUE(done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quillot
