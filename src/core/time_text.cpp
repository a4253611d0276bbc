/*
 * Turns time_t values and system_clock moments into strftime text in local time or UTC through the
 * reentrant gmtime_r and localtime_r, giving an empty string when the conversion fails.
 */
#include "core/time_text.hpp"

#include <cstdio>

namespace quillot {

std::optional<std::tm> Calendar(std::time_t t, Zone zone) {
  std::tm tm{};
  const bool ok =
      zone == Zone::kUTC ? gmtime_r(&t, &tm) != nullptr : localtime_r(&t, &tm) != nullptr;
  if (!ok) return std::nullopt;
  return tm;
}

std::string FormatTime(std::time_t t, Zone zone, const char* format) {
  const auto tm = Calendar(t, zone);
  if (!tm) return "";
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &*tm);
  return std::string(buf, n);
}

std::string FormatTimeMillis(std::chrono::system_clock::time_point t, Zone zone,
                             const char* format) {
  using namespace std::chrono;
  // Floored, so that a moment before 1970 keeps its second and a positive
  // millisecond part.
  const auto secs = floor<seconds>(t);
  // floor keeps secs at or below t, so for t of -0.25 s secs is -1 s and millis is 750, shown as
  // ".750".
  const auto millis = duration_cast<milliseconds>(t - secs).count();
  std::string out = FormatTime(system_clock::to_time_t(secs), zone, format);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
  return out + frac;
}

}  // namespace quillot
