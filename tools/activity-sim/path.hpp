// The network path the simulator plays between the client and the service:
// a fixed delay each way plus a uniform jitter. It holds requests before the
// service sees them and answers before they are written, so that a client on
// loopback meets the round trip of a real network.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quillot::sim {

struct PathSettings {
  // All in microseconds; the control API and the flags speak milliseconds.
  std::int64_t upUs = 0;
  std::int64_t downUs = 0;
  std::int64_t jitterUs = 0;
  std::uint64_t seed = 0;

  nlohmann::json ToJSON() const;
  // Refuses anything but non-negative numbers of at most kMaxPathMs; the seed
  // is optional. The whole object is checked before anything is taken.
  static Result<PathSettings> FromJSON(const nlohmann::json& j);
};

// Far beyond any real path, and short enough that a typo does not hang a run.
inline constexpr std::int64_t kMaxPathMs = 10'000;

class NetPath {
 public:
  using Delay = std::chrono::microseconds;

  void Set(const PathSettings& s);
  PathSettings Get() const;
  // Back to no delay.
  void Clear() { Set(PathSettings{}); }
  // One crossing's delay, jitter drawn now; zero when no path is set.
  Delay Up() { return draw(&PathSettings::upUs); }
  Delay Down() { return draw(&PathSettings::downUs); }

 private:
  Delay draw(std::int64_t PathSettings::*base);

  mutable std::mutex mu_;
  PathSettings settings_;
  std::mt19937_64 rng_{0};
};

// One direction of one connection: each item is let through when its delay
// is over, but never before the item queued ahead of it, so the order on the
// connection is kept even when the jitter would swap two items. Push and the
// items run on the connection's executor, which must be a strand.
class DelayLine {
 public:
  explicit DelayLine(boost::asio::any_io_executor ex);
  void Push(std::chrono::steady_clock::duration delay, std::function<void()> item);

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::function<void()> item;
  };
  struct Queue {
    boost::asio::any_io_executor ex;
    std::deque<Held> held;
    bool running = false;
  };
  static boost::asio::awaitable<void> run(std::shared_ptr<Queue> q);

  std::shared_ptr<Queue> q_;
};

}  // namespace quillot::sim
