// Cancellation context with Go-like meaning: a context ends once, either by an
// explicit Cancel, by its deadline, or because its parent ended; children end
// with their parent. Network code binds its operations to a context with
// OnDone so that an ended context aborts them at once, not at the next timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace quillot {

class Context;
using ContextPtr = std::shared_ptr<Context>;

// The two ways a context ends, as error texts.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // Never ends by itself; the root of every tree.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  // The effective deadline is the earlier of this one and the parent's.
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context (and its children) with "context canceled"; later calls do nothing.
  void Cancel();
  bool Done() const;
  // Absent while the context runs; afterwards the reason it ended with.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // A callback registered with OnDone; destroying it unregisters the callback.
  // Once Reset returns, the callback will not start and is no longer running
  // on another thread, and whatever it captured has been destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };

  // Runs fn once when the context ends, on the thread that ends it (or at once,
  // on this thread, if it has already ended). fn runs with no lock held and must
  // be short: post to the strand that owns the object it touches.
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

  // Completes when the context ends. Safe to use with awaitable operators.
  boost::asio::awaitable<void> Wait();

 private:
  struct Private {};

 public:
  Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline);

 private:
  void finish(const char* reason);
  const char* reason() const;
  void unregister(std::uint64_t id);
  static ContextPtr attach(ContextPtr child);

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  Registration parentLink_;
  std::shared_ptr<void> timer_;  // deadline timer, cancelled on destruction

  mutable std::mutex mu_;
  const char* reason_ = nullptr;  // set once, under mu_
  std::uint64_t nextId_ = 1;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  // The callback finish() is running right now, and on which thread.
  std::uint64_t runningId_ = 0;
  std::thread::id runningThread_;
  std::condition_variable ran_;
};

// The error ctx ended with, or "context canceled" for one that has none yet:
// what a wait that gave up on ctx reports.
inline Error ErrOrCanceled(const Context& ctx) {
  return ctx.Err().value_or(Error(ErrorCode::kCanceled, kContextCanceled));
}

// Cancels a context however the scope that made it is left, so nothing bound
// to it lingers. A null context is left alone.
class CancelOnExit {
 public:
  explicit CancelOnExit(ContextPtr ctx) : ctx_(std::move(ctx)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() {
    if (ctx_) ctx_->Cancel();
  }

 private:
  ContextPtr ctx_;
};

}  // namespace quillot
