// Counting semaphore for coroutines: "at most N at once". A waiter gives up
// when its context ends; permits are handed out first come, first served.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "async/context.hpp"
#include "core/error.hpp"

namespace quillot {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Takes one permit; fails with the context's error if the context has ended
  // by the time a permit is available.
  boost::asio::awaitable<Status> Acquire(ContextPtr ctx);
  void Release();

  std::size_t Available() const;

 private:
  struct Waiter;
  mutable std::mutex mu_;
  std::size_t permits_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Returns the permit when it goes out of scope.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  explicit SemaphorePermit(AsyncSemaphore& sem) : sem_(&sem) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
    if (this != &o) {
      Reset();
      sem_ = std::exchange(o.sem_, nullptr);
    }
    return *this;
  }
  ~SemaphorePermit() { Reset(); }
  // Returns the permit now rather than at the end of the scope.
  void Reset() {
    if (sem_) std::exchange(sem_, nullptr)->Release();
  }

 private:
  AsyncSemaphore* sem_ = nullptr;
};

}  // namespace quillot
