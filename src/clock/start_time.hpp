// Reading and waiting for the monitor's start time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/context.hpp"
#include "core/error.hpp"

namespace quillot::clock {

// A point in time kept as whole seconds plus nanoseconds since the Unix epoch,
// so far-off values (a millisecond count read as seconds) neither overflow nor
// wrap around into the past.
struct StartTime {
  std::int64_t unixSeconds = 0;
  std::int32_t nanos = 0;
  // The zone the text named (seconds east of UTC); local time when absent.
  std::optional<std::int32_t> offsetSeconds;

  // YYYY-MM-DD HH:MM:SS in the time's own zone.
  std::string Format() const;
  // Time left from now, saturated; zero or negative once reached.
  std::chrono::nanoseconds Remaining(std::chrono::system_clock::time_point now) const;
};

// Empty text means "start at once" (no value). Accepts Unix seconds, RFC 3339
// with a zone, "YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD HH:MM" in local time.
Result<std::optional<StartTime>> parseStartTime(std::string_view text);

std::chrono::nanoseconds minDuration(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

// Completes when `when` is reached (no error) or ctx ends (its error). The
// clock is re-read at least every 200 ms, so a changed wall clock is noticed.
boost::asio::awaitable<Status> waitUntil(ContextPtr ctx, StartTime when);

}  // namespace quillot::clock
