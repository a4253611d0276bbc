#include "async/semaphore.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillot {
namespace asio = boost::asio;

struct AsyncSemaphore::Waiter {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  explicit Waiter(const asio::any_io_executor& ex) : channel(ex, 1) {}
  Channel channel;
  bool granted = false;  // under the semaphore's mutex
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : permits_(permits) {}

AsyncSemaphore::~AsyncSemaphore() = default;

std::size_t AsyncSemaphore::Available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

void AsyncSemaphore::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  next->channel.try_send(boost::system::error_code{}, true);
}

asio::awaitable<Status> AsyncSemaphore::Acquire(ContextPtr ctx) {
  if (auto err = ctx->Err()) co_return std::unexpected(*err);
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    if (permits_ > 0 && waiters_.empty()) {
      --permits_;
      co_return Ok();
    }
    waiters_.push_back(waiter);
  }
  // Leaves the queue when the context ends first; a permit granted at the
  // same moment wins.
  auto giveUp = [this, waiter] {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it == waiters_.end()) return;
      waiters_.erase(it);
    }
    // Sent from the waiter's own executor, as in Context::Wait.
    asio::post(waiter->channel.get_executor(),
               [waiter] { waiter->channel.try_send(boost::system::error_code{}, false); });
  };
  auto registration = ctx->OnDone(giveUp);
  auto [ec, granted] = co_await waiter->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The awaiting coroutine itself was cancelled: hand back a permit it may hold.
    bool held = false;
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it != waiters_.end()) waiters_.erase(it);
      held = waiter->granted;
    }
    if (held) Release();
    co_return Fail(ErrorCode::kCanceled, kContextCanceled);
  }
  if (granted) {
    // A permit handed over after the context ended goes on to the next waiter:
    // work must not start on behalf of a context that is already over.
    if (auto err = ctx->Err()) {
      Release();
      co_return std::unexpected(*err);
    }
    co_return Ok();
  }
  co_return std::unexpected(ErrOrCanceled(*ctx));
}

}  // namespace quillot
