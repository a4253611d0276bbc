#include "app/keep_awake.hpp"

#include <mutex>
#include <optional>
#include <thread>

#include "desktop/inhibitor.hpp"

namespace quillot::app {

struct DesktopKeepAwake::State {
  std::mutex mu;
  std::function<void(std::string)> onFailure;  // cleared when the owner goes
  std::uint64_t wanted = 0;                    // the ask the lock is for; 0: none
  std::uint64_t asks = 0;
  int pending = 0;
  std::optional<desktop::Inhibitor> held;
};

DesktopKeepAwake::DesktopKeepAwake(std::function<void(std::string)> onFailure,
                                   std::chrono::milliseconds timeout)
    : state_(std::make_shared<State>()), timeout_(timeout) {
  state_->onFailure = std::move(onFailure);
}

DesktopKeepAwake::~DesktopKeepAwake() {
  // A thread still asking keeps the state alive; it finds no one to tell and
  // no one wanting the lock.
  std::lock_guard lock(state_->mu);
  state_->onFailure = nullptr;
  state_->wanted = 0;
  state_->held.reset();
}

void DesktopKeepAwake::Request(std::string why) {
  std::uint64_t ask = 0;
  {
    std::lock_guard lock(state_->mu);
    ask = state_->wanted = ++state_->asks;
    ++state_->pending;
  }
  // Detached: the process may end while the bus still hangs.
  std::thread([state = state_, ask, why = std::move(why), timeout = timeout_] {
    auto got = desktop::Inhibitor::Acquire(why, timeout);
    std::lock_guard lock(state->mu);
    --state->pending;
    if (!got) {
      if (state->onFailure) state->onFailure(got.error().message);
      return;
    }
    // Released (or asked again) meanwhile: this lock is no one's.
    if (state->wanted == ask) state->held = std::move(*got);
  }).detach();
}

void DesktopKeepAwake::Release() {
  std::lock_guard lock(state_->mu);
  state_->wanted = 0;
  state_->held.reset();
}

int DesktopKeepAwake::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->pending;
}

}  // namespace quillot::app
