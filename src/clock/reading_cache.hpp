// Clock readings kept between runs, by the host they were taken from: a
// reading a few minutes old is as good as a new one, and taking it again
// costs seconds a run started close to its opening does not have.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clock/service_clock.hpp"

namespace quillot::clock {

class ReadingCache {
 public:
  // Older readings are not reused: either clock may have drifted or stepped.
  static constexpr std::chrono::minutes kMaxAge{10};

  // Keeps r as the host's latest reading, taken at local time `at`.
  void Put(const std::string& host, const ClockReading& r, WallClock::time_point at);
  struct Kept {
    ClockReading reading;
    std::chrono::milliseconds age;  // at the `now` it was asked for
  };
  // The host's latest reading when it is younger than kMaxAge at `now`; none
  // for a reading from the future, as after the local clock was set back.
  std::optional<Kept> Get(const std::string& host, WallClock::time_point now) const;

 private:
  struct Entry {
    ClockReading reading;
    WallClock::time_point at;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> byHost_;
};

// The key of an endpoint's readings: its host and port; empty when the
// endpoint cannot be read.
std::string ReadingHost(std::string_view endpoint);

}  // namespace quillot::clock
