// What a monitor run has done so far, kept for the page's progress line and
// the closing summary. Results arrive from many tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "monitor/run_report.hpp"
#include "sniper/sniper.hpp"

namespace quillot::monitor {

class RunTally {
 public:
  // startAtMs: the start in unix ms on the service's clock; offset: service
  // minus local clock.
  RunTally(std::int64_t startAtMs, std::int64_t loops, std::size_t accounts);

  // The service's clock is followed with this reading.
  void SetClock(std::chrono::nanoseconds offset, std::chrono::nanoseconds uncertainty);
  // The first call was aimed at the opening: the probes' round trip (p50)
  // and how far ahead of the start, by the offset, it leaves.
  void SetAim(std::chrono::nanoseconds roundTrip, std::chrono::nanoseconds lead);
  // The local clock is followed (as before any reading).
  void UseLocalClock();
  void SetStart(std::int64_t startAtMs);
  void SetPhase(RunPhase phase);
  // The loops begin: a call's steady-clock time is placed on the local clock
  // by this one pair of readings.
  void SetLoopsBegin(std::chrono::steady_clock::time_point steady,
                     std::chrono::system_clock::time_point local);
  void Add(const sniper::Result& r);
  // Bumped by every change; the progress ticker sends only when it moved.
  std::uint64_t Version() const;

  // Milliseconds from the start, on the service's clock, of a call's moment.
  double SinceStartMs(std::chrono::steady_clock::time_point at) const;

  RunProgress Progress() const;
  RunSummary Summary() const;
  // The summary's log line.
  static std::string SummaryLine(const RunSummary& s);

 private:
  double sinceStartLocked(std::chrono::steady_clock::time_point at) const;

  mutable std::mutex mu_;
  std::int64_t startAtMs_;
  std::int64_t loops_;
  std::size_t accounts_;
  std::chrono::nanoseconds offset_{0}, uncertainty_{0};
  bool serviceClock_ = false;
  std::optional<std::chrono::nanoseconds> aimRTT_, aimLead_;  // none: not aimed
  RunPhase phase_ = RunPhase::Waiting;
  std::int64_t loop_ = 0;
  std::int64_t attempts_ = 0;  // calls sent to the service
  std::int64_t granted_ = 0;
  std::chrono::steady_clock::time_point loopsSteady_;
  std::chrono::system_clock::time_point loopsLocal_;
  std::optional<std::chrono::steady_clock::time_point> firstSent_, firstAnswered_;
  std::uint64_t version_ = 0;
};

}  // namespace quillot::monitor
