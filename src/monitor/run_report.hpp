// What a monitor run reports while it runs and when it ends, as values: the
// facade makes the page's JSON of them, the command line its lines, the
// history its run row. Nothing here knows a text format.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillot::monitor {

enum class RunPhase { Waiting, Running, Done };

// The progress line: where the run is and which clock it follows.
struct RunProgress {
  RunPhase phase = RunPhase::Waiting;
  std::int64_t startAt = 0;  // unix ms on the followed clock
  // Service minus local clock, and the reading's uncertainty; zero on the
  // local clock.
  std::chrono::nanoseconds offset{0}, uncertainty{0};
  std::int64_t loop = 0, loops = 0;
  std::int64_t attempts = 0;  // calls sent to the service
  std::int64_t granted = 0;
  bool serviceClock = false;  // false: the local clock is followed
  // The first call's aim: the probes' round trip (p50) and the lead it left
  // with; none when it was not aimed.
  std::optional<std::chrono::nanoseconds> aimRTT, aimLead;
};

// The run's closing figures.
struct RunSummary {
  // The first send and the first answer, in ms from the start on the
  // service's clock; none before any call.
  std::optional<double> firstSentMs, firstAnsweredMs;
  std::int64_t attempts = 0, granted = 0;
  std::size_t accounts = 0;
  std::chrono::nanoseconds offset{0}, uncertainty{0};
  std::optional<std::chrono::nanoseconds> aimRTT, aimLead;
};

// Where one runner result lies on the run's timeline: when its last call
// left, in ms from the start on the service's clock, and its round trip;
// none when it made no call.
struct ResultTimes {
  std::optional<double> atMs, rttMs;
};

}  // namespace quillot::monitor
