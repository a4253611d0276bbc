// Aiming the first call at the opening: the local moment a request leaves so
// that it reaches the service at the start on the service's clock, from the
// send-time bracket of the clock probes rather than from the offset. Pure
// arithmetic, so the timeline and its tests share it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "clock/service_clock.hpp"
#include "clock/start_time.hpp"

namespace quillot::monitor {

// The local moment the first call leaves to reach the service at `start`
// (service time). It leaves at the late end of the bracket plus the jitter:
// the bracket's width is thereby covered, and the jitter covers a one-way
// delay shorter than the probe's that showed the new second. The whole round
// trip is not added: the offset and the one-way delay it mixes cancel out.
// `correction` moves it earlier (positive) or later, as a path check found.
clock::StartTime AimedMoment(clock::StartTime start, const clock::ArrivalAim& aim,
                             std::chrono::nanoseconds correction);

// How far ahead of the start, by the measured offset, a call leaving at
// `local` goes: what the aim (and the user's lead) takes off a plain wait
// for the start.
std::chrono::nanoseconds LeadOf(clock::StartTime start, std::chrono::microseconds offset,
                                clock::StartTime local);

// "路径延迟: 往返 p50 30.4 ms, 抖动 2.1 ms, 提前 12.3 ms".
std::string PathLogLine(const clock::ArrivalAim& aim, std::chrono::nanoseconds lead);

// What a second transport's own round trips say about the probes' path.
struct PathCheck {
  std::chrono::nanoseconds median{0};      // the transport's round trips, p50
  std::chrono::nanoseconds correction{0};  // half the difference; zero when they match
};

// None without round trips. They match when the fastest of each differ by
// no more than the probes' jitter (at least 1 ms): the rest is noise.
std::optional<PathCheck> CheckPath(const clock::ArrivalAim& aim,
                                   std::vector<std::chrono::nanoseconds> roundTrips);

}  // namespace quillot::monitor
