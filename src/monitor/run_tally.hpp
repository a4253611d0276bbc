// What a monitor run has done so far, kept for the page's progress line and
// the closing summary. Results arrive from many tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sniper/sniper.hpp"

namespace quillot::monitor {

enum class RunPhase { Waiting, Running, Done };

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
  void Add(const sniper::Result& r);
  // Bumped by every change; the progress ticker sends only when it moved.
  std::uint64_t Version() const;

  // Milliseconds from the start, on the service's clock, of a local moment.
  double SinceStartMs(std::chrono::system_clock::time_point local) const;

  // The "gui:monitor-progress" payload; "clock" says which clock the run
  // follows: "service" or "local".
  nlohmann::ordered_json Progress() const;
  // The "gui:monitor-summary" payload and its log line.
  nlohmann::ordered_json Summary() const;
  std::string SummaryLine() const;

 private:
  double sinceStartLocked(std::chrono::system_clock::time_point local) const;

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
  std::optional<std::chrono::system_clock::time_point> firstSent_, firstAnswered_;
  std::uint64_t version_ = 0;
};

}  // namespace quillot::monitor
