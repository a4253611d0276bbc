// The service's clock as seen from here: how far it runs ahead of (or behind)
// the local clock. HTTP dates carry whole seconds only, so the measurement
// times requests to straddle the moment the service's second ticks over and
// narrows down on it, round after round. The sampling requests carry no
// cookie and call nothing: a plain GET of the endpoint, whose refusal still
// carries a Date header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/context.hpp"
#include "core/error.hpp"

namespace quillot::clock {

using WallClock = std::chrono::system_clock;

// Where a request must leave to reach the service at a chosen moment of its
// clock, in send time, from the answers at least as fast as the median: unlike the offset, it needs
// no guess of how a round trip splits between the two directions. Arrival = local send time +
// Offset.
struct ArrivalAim {
  // The late end of the bracket: the probe that first showed a new second.
  std::chrono::microseconds Offset{0};
  // From the probe before it (still the old second) to that probe.
  std::chrono::microseconds Bracket{0};
  std::chrono::microseconds RTTMedian{0};
  // How much shorter a later request's one-way delay may be than that
  // probe's: the spread of the round trips that place the bracket, those at
  // least as fast as the median (median minus fastest).
  std::chrono::microseconds Jitter{0};
};

// The outcome of one measurement; offsets are service minus local time.
struct ClockReading {
  std::chrono::microseconds Offset{0};
  std::chrono::microseconds Uncertainty{0};  // half the width of what is still possible
  std::chrono::microseconds RTT{0};          // the shortest round trip seen
  int Samples = 0;                           // requests that returned a usable Date
  WallClock::time_point MeasuredAt;          // local time when the measurement ended
  std::optional<ArrivalAim> Arrival;         // none: not asked for, or no answer to go by
};

// Seconds since the Unix epoch of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37
// GMT"); nothing for any other text, including the obsolete date forms.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

// The pure core: every answer bounds the offset, because the service stamped
// its Date somewhere between our send and our receipt, and truncated it to
// the second. The bounds are those of the largest group of answers that agree
// with each other, so one wrong Date (a proxy's, a cache's) is outvoted
// however early it came; between groups of equal size the one already
// followed stays.
class ClockEstimator {
 public:
  // sent <= received, local times; dateSeconds from the answer's Date.
  // Returns false when the answer is not part of the agreeing group, as when
  // a clock stepped meanwhile or a box on the way answered.
  bool Add(WallClock::time_point sent, WallClock::time_point received, std::int64_t dateSeconds);

  bool Empty() const { return samples_ == 0; }
  // Answers in the agreeing group.
  int Samples() const { return samples_; }
  // Bounds of the offset, in ns; valid once a sample was added.
  std::int64_t LowNs() const { return lo_; }
  std::int64_t HighNs() const { return hi_; }
  std::chrono::nanoseconds MinRTT() const { return std::chrono::nanoseconds(minRTT_); }

  // Send times for count probes whose answers would split the remaining range
  // into count + 1 equal parts: each one is aimed (half a round trip ahead) at
  // the moment a service second would tick over if the offset were that
  // part's edge, in the first second still ahead of `notBefore`. Sorted.
  std::vector<WallClock::time_point> NextProbes(WallClock::time_point notBefore, int count) const;

  // The send-time bracket of the agreeing answers: an answer stamped second
  // d for a request sent at s says s + arrival offset lies in [d, d + 1 s).
  // None before any answer.
  std::optional<ArrivalAim> Arrival() const;

  // Send times for count probes spread evenly over the bracket of Arrival(),
  // widened by its jitter on both sides, all aimed at the first service
  // second that ticks over after `notBefore`. Sorted.
  std::vector<WallClock::time_point> NextArrivalProbes(WallClock::time_point notBefore,
                                                       int count) const;

  ClockReading Reading(WallClock::time_point now) const;

 private:
  struct Bound {
    std::int64_t lo, hi, rtt;
  };
  // Every answer's bounds; a measurement makes a few dozen.
  std::vector<Bound> bounds_;
  std::int64_t lo_ = 0, hi_ = 0, minRTT_ = 0;
  int samples_ = 0;
};

struct ClockOptions {
  std::string Endpoint;  // https URL; empty: the default RPC endpoint
  int MaxRequests = 40;
  std::chrono::milliseconds Budget{3000};
  std::string TrustFile{};  // PEM certificates trusted besides the system's; empty: none
  // Also narrow the arrival bracket (ClockReading::Arrival) with a dense round
  // of probes, each on its own connection, after the offset is known: up to
  // kArrivalRequests more requests and kArrivalBudget more time.
  bool AimArrival = false;
  // The reading must end before this moment of the service's clock (a start
  // time less a margin). Until the first answer it is taken on the local
  // clock; after it, moved by the highest offset still possible, so that the
  // end is never later than the moment it names. Rounds and probes that
  // cannot finish by then are skipped. None: only the budget limits it.
  std::optional<WallClock::time_point> EndBefore{};
};

inline constexpr int kArrivalRequests = 48;
// What a probe needs after its send time: its answer, and the scheduling around it.
inline constexpr std::chrono::milliseconds kRoundSlack{20};
inline constexpr std::chrono::milliseconds kArrivalBudget{2500};

// The local moment by which a reading must end: the budget's end, or, when
// sooner, `endBefore` (service time) moved onto the local clock by the
// highest offset `est` still allows; before any answer, taken as local time.
WallClock::time_point ReadingDeadline(const ClockEstimator& est, WallClock::time_point budgetEnd,
                                      std::optional<WallClock::time_point> endBefore);

// The latest it could be instead: moved by the lowest offset still possible.
// Probes planned past it are never sent; those before it are sent if, by
// their send time, they still fit ReadingDeadline.
WallClock::time_point LatestReadingDeadline(const ClockEstimator& est,
                                            WallClock::time_point budgetEnd,
                                            std::optional<WallClock::time_point> endBefore);

// Measures the service clock at the RPC endpoint within the options' request
// and time limits. Fails when no usable Date came back at all; with kDeadline
// when EndBefore came before the first answer.
boost::asio::awaitable<Result<ClockReading>> MeasureServiceClock(ContextPtr ctx,
                                                                 ClockOptions options);

}  // namespace quillot::clock
