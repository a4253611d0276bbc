// The service's clock on the facade's side: where readings come from, how
// they read in the log and on the page, and start times moved by them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/context.hpp"
#include "clock/service_clock.hpp"
#include "clock/start_time.hpp"
#include "core/error.hpp"

namespace quillot::clock {
// The page's shape, found by the JSON library beside the record:
// {"offsetMs", "uncertaintyMs", "rttMs", "samples", "measuredAt"}.
void to_json(nlohmann::ordered_json& j, const ClockReading& r);
}  // namespace quillot::clock

namespace quillot::clock {

// What one reading must fit in, besides its context.
struct ReadingWindow {
  // It ends before this moment of the service's clock (ClockOptions::EndBefore);
  // none: only its own budget and the context limit it.
  std::optional<std::chrono::system_clock::time_point> endBefore;
};

// Measures the service's clock once. The default one samples the RPC
// endpoint; tests hand in a scripted one.
using ClockSource = std::function<boost::asio::awaitable<Result<clock::ClockReading>>(
    ContextPtr ctx, ReadingWindow window)>;

// Samples options' endpoint (the RPC endpoint when empty), trusting its trust
// file besides the system's.
ClockSource defaultClockSource(ClockOptions options = {});
// The default one, also narrowing the arrival bracket (ClockOptions::AimArrival).
ClockSource aimingClockSource(ClockOptions options = {});

// "+12 ms ± 3 ms".
std::string offsetText(const clock::ClockReading& r);

// "服务器时间偏差: +12 ms ± 3 ms (rtt 25 ms)".
std::string clockLogLine(const clock::ClockReading& r);

// Milliseconds with one decimal, the precision the page shows.
double roundedMillis(std::chrono::nanoseconds d);

// `t` moved by `by` (either sign), saturating far from the epoch.
StartTime shiftStartTime(StartTime t, std::chrono::nanoseconds by);

// "2026-12-16T17:22:40.123Z".
std::string rfc3339Millis(std::chrono::system_clock::time_point t);

// Unix milliseconds of a start time.
std::int64_t startTimeMillis(const StartTime& t);

}  // namespace quillot::clock
