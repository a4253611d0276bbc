// "Every item in its own coroutine, at most N at once": the fan-out the runner
// and the facade's per-account operations share.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/context.hpp"
#include "async/semaphore.hpp"
#include "async/task_group.hpp"

namespace quillot {

// Starts fn(i) for every i in [0, count) at once on the caller's executor;
// each waits for one of `limit` permits (1 when limit is 0) before its body
// runs. A task whose turn comes after ctx has ended is skipped, and its permit
// goes on to the next waiter. fn returns awaitable<void>, must not throw, and
// may end ctx itself (stop after success). Completes once every task started
// has finished; fn and everything it refers to must live until then.
template <class Fn>
boost::asio::awaitable<void> ForEachBounded(ContextPtr ctx, std::size_t count, std::size_t limit,
                                            Fn fn) {
  AsyncSemaphore sem(limit == 0 ? 1 : limit);
  TaskGroup group(co_await boost::asio::this_coro::executor);
  for (std::size_t i = 0; i < count; ++i) {
    group.Spawn([](AsyncSemaphore& sem, ContextPtr ctx, Fn& fn,
                   std::size_t i) -> boost::asio::awaitable<void> {
      if (!(co_await sem.Acquire(ctx))) co_return;  // ended while waiting
      SemaphorePermit permit(sem);
      // A permit handed over as the context ended wins the semaphore's race,
      // not the task's turn: the permit goes on to the next waiter.
      if (ctx->Done()) co_return;
      co_await fn(i);
    }(sem, ctx, fn, i));
  }
  co_await group.Wait();
}

}  // namespace quillot
