#include "monitor/arrival_aim.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "clock/clock_sync.hpp"

namespace quillot::monitor {

using std::chrono::nanoseconds;

clock::StartTime AimedMoment(clock::StartTime start, const clock::ArrivalAim& aim,
                             nanoseconds correction) {
  return clock::shiftStartTime(start, -nanoseconds(aim.Offset) + aim.Jitter - correction);
}

nanoseconds LeadOf(clock::StartTime start, std::chrono::microseconds offset,
                   clock::StartTime local) {
  const auto opening = clock::shiftStartTime(start, -nanoseconds(offset));
  return nanoseconds((opening.unixSeconds - local.unixSeconds) * 1'000'000'000 +
                     (opening.nanos - local.nanos));
}

std::string PathLogLine(const clock::ArrivalAim& aim, nanoseconds lead) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "路径延迟: 往返 p50 %.1f ms, 抖动 %.1f ms, 提前 %.1f ms",
                clock::roundedMillis(aim.RTTMedian), clock::roundedMillis(aim.Jitter),
                clock::roundedMillis(lead));
  return buf;
}

std::optional<PathCheck> CheckPath(const clock::ArrivalAim& aim,
                                   std::vector<nanoseconds> roundTrips) {
  if (roundTrips.empty()) return std::nullopt;
  const auto mid = roundTrips.begin() + static_cast<std::ptrdiff_t>((roundTrips.size() - 1) / 2);
  std::nth_element(roundTrips.begin(), mid, roundTrips.end());
  PathCheck check;
  check.median = *mid;
  // The fastest of each side is compared: a busy machine and a service's own
  // work add to a median, and would read as a longer path.
  const nanoseconds fastest = *std::min_element(roundTrips.begin(), roundTrips.end());
  const nanoseconds diff = fastest - nanoseconds(aim.RTTMedian - aim.Jitter);
  const nanoseconds noise = std::max<nanoseconds>(aim.Jitter, std::chrono::milliseconds(1));
  // A longer round trip is taken to be longer both ways: half of it is the
  // extra one-way delay the call meets.
  if (std::abs(diff.count()) > noise.count()) check.correction = diff / 2;
  return check;
}

}  // namespace quillot::monitor
