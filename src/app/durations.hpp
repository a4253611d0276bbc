// Settings numbers as durations. The page bounds its inputs but the facade
// does not, so a huge value must saturate instead of wrapping into the past.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillot::app {

// Far enough to mean "never" for a desktop session, small enough for any clock.
inline constexpr std::int64_t kMaxSettingSeconds = 100LL * 365 * 24 * 3600;

inline std::chrono::milliseconds secondsToMillis(std::int64_t seconds) {
  if (seconds > kMaxSettingSeconds) seconds = kMaxSettingSeconds;
  if (seconds < -kMaxSettingSeconds) seconds = -kMaxSettingSeconds;
  return std::chrono::seconds(seconds);
}

inline std::chrono::milliseconds clampMillis(std::int64_t millis) {
  constexpr std::int64_t kMax = kMaxSettingSeconds * 1000;
  if (millis > kMax) millis = kMax;
  if (millis < -kMax) millis = -kMax;
  return std::chrono::milliseconds(millis);
}

}  // namespace quillot::app
