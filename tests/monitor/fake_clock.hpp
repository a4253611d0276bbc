// A local clock for the monitor that jumps to whatever moment it is asked to
// wait for, so a run that spans minutes takes milliseconds, and records the
// waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "monitor/hooks.hpp"

namespace quillot::testing {

using Time = std::chrono::system_clock::time_point;

inline Time timeOf(const clock::StartTime& t) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(t.unixSeconds) +
                                                         std::chrono::nanoseconds(t.nanos)));
}

inline clock::StartTime startOf(Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return {ns.count() / 1'000'000'000, static_cast<std::int32_t>(ns.count() % 1'000'000'000), 0};
}

class FakeClock : public monitor::LocalClock {
 public:
  explicit FakeClock(Time now) : now_(now) {}
  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  boost::asio::awaitable<Status> WaitUntil(ContextPtr ctx, clock::StartTime when) override {
    if (auto err = ctx->Err()) co_return std::unexpected(*err);
    std::lock_guard lock(mu_);
    waits_.push_back(timeOf(when));
    now_ = std::max(now_, timeOf(when));
    co_return quillot::Ok();
  }
  // Moves on by itself, as time a measurement takes.
  void Set(Time t) {
    std::lock_guard lock(mu_);
    now_ = std::max(now_, t);
  }
  // In time order: the check and the warm-up wait beside the timeline.
  std::vector<Time> Waits() const {
    std::lock_guard lock(mu_);
    auto out = waits_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  mutable std::mutex mu_;
  Time now_;
  std::vector<Time> waits_;
};

}  // namespace quillot::testing
