#include "async/context.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillot {
namespace asio = boost::asio;

namespace {

// One thread fires every deadline of the process, so a deadline ends its
// context even when nobody is waiting on it. Never destroyed: contexts may
// outlive static destruction.
class DeadlineTimers {
 public:
  static DeadlineTimers& Instance() {
    static auto* timers = new DeadlineTimers;
    return *timers;
  }
  asio::io_context& io() { return io_; }

 private:
  DeadlineTimers() : work_(io_.get_executor()), thread_([this] { io_.run(); }) { thread_.detach(); }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

Context::Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() {
  if (timer_) {
    auto timer = std::static_pointer_cast<asio::steady_timer>(timer_);
    asio::post(DeadlineTimers::Instance().io(), [timer] { timer->cancel(); });
  }
}

ContextPtr Context::Background() {
  return std::make_shared<Context>(Private{}, nullptr, std::nullopt);
}

ContextPtr Context::attach(ContextPtr child) {
  if (const auto& parent = child->parent_) {
    std::weak_ptr<Context> weak = child;
    child->parentLink_ = parent->OnDone([weak] {
      if (auto c = weak.lock()) c->finish(c->parent_->reason());
    });
  }
  return child;
}

const char* Context::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto base = parent ? parent : Background();
  return attach(std::make_shared<Context>(Private{}, base, base->deadline_));
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto base = parent ? parent : Background();
  auto effective = base->deadline_ ? std::min(*base->deadline_, deadline) : deadline;
  auto ctx = attach(std::make_shared<Context>(Private{}, base, effective));
  if (ctx->Done()) return ctx;
  if (Clock::now() >= effective) {
    ctx->finish(kDeadlineExceeded);
    return ctx;
  }
  auto timer = std::make_shared<asio::steady_timer>(DeadlineTimers::Instance().io(), effective);
  std::weak_ptr<Context> weak = ctx;
  timer->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->finish(kDeadlineExceeded);
  });
  ctx->timer_ = std::move(timer);
  return ctx;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

void Context::Cancel() {
  finish(kContextCanceled);
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return reason_ != nullptr;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  if (!reason_) return std::nullopt;
  return Error(reason_ == kDeadlineExceeded ? ErrorCode::kDeadline : ErrorCode::kCanceled,
               reason_);
}

void Context::finish(const char* reason) {
  std::unique_lock lock(mu_);
  if (reason_) return;
  reason_ = reason;
  runningThread_ = std::this_thread::get_id();
  // One at a time, so that a registration dropped meanwhile is honoured and a
  // registration dropped during its own callback waits until the callback and
  // its captures are gone: they may hold objects tied to an io_context that
  // the registration's owner destroys right after.
  while (!callbacks_.empty()) {
    auto [id, fn] = std::move(callbacks_.front());
    callbacks_.pop_front();
    runningId_ = id;
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    runningId_ = 0;
    ran_.notify_all();
  }
}

Context::Registration Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!reason_) {
      auto id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Context::unregister(std::uint64_t id) {
  std::unique_lock lock(mu_);
  if (std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; }) > 0) return;
  if (runningThread_ == std::this_thread::get_id()) return;  // dropped by its own callback
  ran_.wait(lock, [&] { return runningId_ != id; });
}

Context::Registration::Registration(Registration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  Reset();
}

void Context::Registration::Reset() {
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->unregister(id_);
  ctx_.reset();
  id_ = 0;
}

asio::awaitable<void> Context::Wait() {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ex = co_await asio::this_coro::executor;
  // A thread-safe one-slot channel: the callback may fire on any thread,
  // before or after this coroutine starts receiving.
  auto channel = std::make_shared<Channel>(ex, 1);
  // The send itself runs on the waiter's executor: done on a foreign thread
  // (the deadline thread, a canceller), its work bookkeeping could touch an
  // io_context that the waiter has already finished with and destroyed.
  auto registration = OnDone([channel] {
    asio::post(channel->get_executor(),
               [channel] { channel->try_send(boost::system::error_code{}); });
  });
  co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace quillot
