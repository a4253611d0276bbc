/*
 * Formats a unix time in nanoseconds as an HTTP date in GMT, flooring to the whole second.
 */
#include "sim_clock.hpp"

#include <cstdio>
#include <ctime>

namespace quillot::sim {

std::string HTTPDate(std::int64_t unixNs) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t secs = unixNs / 1'000'000'000;
  // Integer division truncates towards zero, so negative times with a fraction are stepped down:
  // -1 ns gives second -1, not 0.
  if (unixNs < 0 && unixNs % 1'000'000'000 != 0) --secs;  // floor, also before 1970
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  // The indices are taken modulo 7 and 12, so neither lookup can leave its table; the output is 29
  // characters for a four-digit year, within buf.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace quillot::sim
