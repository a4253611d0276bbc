/*
 * Helpers around clock readings and start times: sources that wrap MeasureServiceClock, text and
 * JSON forms in whole or tenth milliseconds, and start-time arithmetic that saturates instead of
 * overflowing.
 */
#include "clock/clock_sync.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "core/text.hpp"
#include "core/time_text.hpp"

namespace quillot::clock {

namespace {

int wholeMillis(std::chrono::microseconds d) {
  // Nearest millisecond, halves away from zero: 1500 µs gives 2, -1500 µs gives -2.
  return static_cast<int>(std::lround(static_cast<double>(d.count()) / 1000.0));
}

}  // namespace

std::string rfc3339Millis(std::chrono::system_clock::time_point t) {
  return FormatTimeMillis(t, Zone::kUTC, "%04Y-%m-%dT%H:%M:%S") + "Z";
}

ClockSource defaultClockSource(ClockOptions options) {
  return [options = std::move(options)](ContextPtr ctx, ReadingWindow window) {
    // Each call copies the captured options, so one source serves many readings, each with its own
    // EndBefore.
    auto o = options;
    o.EndBefore = window.endBefore;
    return clock::MeasureServiceClock(std::move(ctx), std::move(o));
  };
}

ClockSource aimingClockSource(ClockOptions options) {
  options.AimArrival = true;
  return defaultClockSource(std::move(options));
}

double roundedMillis(std::chrono::nanoseconds d) {
  // 100,000 ns is a tenth of a millisecond: 1,234,567 ns gives 12.35 tenths, rounded to 12, which
  // is 1.2 ms.
  return std::round(static_cast<double>(d.count()) / 100'000.0) / 10.0;
}

std::string offsetText(const clock::ClockReading& r) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%+d ms ± %d ms", wholeMillis(r.Offset),
                wholeMillis(r.Uncertainty));
  return buf;
}

std::string clockLogLine(const clock::ClockReading& r) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "服务器时间偏差: %+d ms ± %d ms (rtt %d ms)",
                wholeMillis(r.Offset), wholeMillis(r.Uncertainty), wholeMillis(r.RTT));
  return buf;
}

StartTime shiftStartTime(StartTime t, std::chrono::nanoseconds by) {
  // `by` is split into whole seconds and a remainder, so total stays within (-1e9, 2e9). With
  // nanos 900,000,000 and by 200 ms, total is 1.1e9: one second carried, nanos 100,000,000.
  const std::int64_t total = static_cast<std::int64_t>(t.nanos) + by.count() % 1'000'000'000;
  std::int64_t secs = by.count() / 1'000'000'000 + total / 1'000'000'000;
  std::int64_t nanos = total % 1'000'000'000;
  // A negative remainder borrows a second: nanos 100,000,000 and by -300 ms give nanos 800,000,000
  // and one second less.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  if (__builtin_add_overflow(t.unixSeconds, secs, &t.unixSeconds))
    t.unixSeconds = secs > 0 ? std::numeric_limits<std::int64_t>::max()
                             : std::numeric_limits<std::int64_t>::min();
  t.nanos = static_cast<std::int32_t>(nanos);
  return t;
}

std::int64_t startTimeMillis(const StartTime& t) {
  // Keeps unixSeconds * 1000 plus up to 999 ms of nanos within int64.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000 - 1;
  if (t.unixSeconds > kLimit) return std::numeric_limits<std::int64_t>::max();
  if (t.unixSeconds < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return t.unixSeconds * 1000 + t.nanos / 1'000'000;
}

void to_json(nlohmann::ordered_json& j, const ClockReading& r) {
  j = nlohmann::ordered_json{{"offsetMs", roundedMillis(r.Offset)},
                             {"uncertaintyMs", roundedMillis(r.Uncertainty)},
                             {"rttMs", roundedMillis(r.RTT)},
                             {"samples", r.Samples},
                             {"measuredAt", rfc3339Millis(r.MeasuredAt)}};
}

}  // namespace quillot::clock
