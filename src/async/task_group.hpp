// Waits for a set of coroutines started together: the "one task per account,
// then wait for all" shape shared by the runner and the facade.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillot {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor ex)
      : ex_(std::move(ex)), state_(std::make_shared<State>(ex_)) {}

  // Starts task at once on the group's executor. A task must not throw; if one
  // does anyway it still counts as finished, so Wait never hangs.
  void Spawn(boost::asio::awaitable<void> task) {
    state_->running.fetch_add(1, std::memory_order_relaxed);
    boost::asio::co_spawn(ex_, std::move(task), [state = state_](std::exception_ptr) {
      if (state->running.fetch_sub(1, std::memory_order_acq_rel) == 1)
        state->allDone.try_send(boost::system::error_code{});
    });
  }

  // Completes once every task spawned so far has finished. Call it once, after
  // the last Spawn.
  boost::asio::awaitable<void> Wait() {
    // Drop the group's own count; whoever brings it to zero signals, once.
    if (state_->running.fetch_sub(1, std::memory_order_acq_rel) == 1) co_return;
    co_await state_->allDone.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : allDone(ex, 1) {}
    // Starts at one for the group itself, so that tasks finishing while others
    // are still being spawned cannot signal "all done" early.
    std::atomic<std::size_t> running{1};
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> allDone;
  };

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace quillot
