// One monitor run, read top-down: wait for the start on the service's clock
// (read twice, checked for sense), warm the connections up, check the
// accounts a minute ahead of a distant start, then run the loops with a
// progress line, and end with a summary. Everything it touches from outside
// comes in through its parts, so a test drives it without sockets or waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/context.hpp"
#include "async/task_group.hpp"
#include "clock/clock_sync.hpp"
#include "clock/reading_cache.hpp"
#include "clock/start_time.hpp"
#include "core/error.hpp"
#include "monitor/hooks.hpp"
#include "monitor/run_tally.hpp"
#include "sniper/sniper.hpp"
#include "transport/client.hpp"

namespace quillot::monitor {

// A timed run whose start is at least kPreStartCheckMin away checks its
// accounts on its own kPreStartCheckLead before the start: late enough to
// catch a cookie that expired meanwhile, early enough to replace it.
inline constexpr std::chrono::seconds kPreStartCheckMin{90};
inline constexpr std::chrono::seconds kPreStartCheckLead{60};
// A service clock further off than this is taken for a wrong answer.
inline constexpr std::chrono::minutes kMaxClockOffset{10};

// A run's settings, already checked.
struct Options {
  sniper::Target target;
  sniper::Config loops;
  // Empty: the loops begin at once.
  std::optional<clock::StartTime> start;
  // The start time is the service's: its clock is measured and followed.
  bool followServiceClock = true;
  // The first loop begins this much before the start.
  std::chrono::milliseconds lead{0};
  // With the service's clock followed: the first loop begins when its calls
  // reach the service at the start, by the readings' arrival bracket, rather
  // than when the start is sure to have passed there. The serviceClock part
  // must then measure the bracket (ClockOptions::AimArrival).
  bool aimArrival = false;
};

struct Parts {
  ClientFactory client;
  clock::ClockSource serviceClock;  // empty: the local clock is used
  // Readings kept across runs, under the host serviceClock reads: a young
  // one stands in for the first reading. Null: none kept.
  std::shared_ptr<clock::ReadingCache> readings;
  std::string readingHost;
  std::shared_ptr<LocalClock> localClock;  // null: the machine's own
  std::shared_ptr<KeepAwake> keepAwake;    // null: none
  PreStartCheck preStartCheck;             // empty: none
  std::shared_ptr<Events> events;          // required
};

class MonitorRun {
 public:
  // Makes the run's client; fails (with nothing to close) when it cannot.
  // ctx ends the run whenever it ends.
  static Result<std::unique_ptr<MonitorRun>> Open(ContextPtr ctx, Options options,
                                                  std::vector<sniper::Account> accounts,
                                                  Parts parts);
  MonitorRun(const MonitorRun&) = delete;
  MonitorRun& operator=(const MonitorRun&) = delete;
  ~MonitorRun();

  // The whole run. Events::Stopped is its last event; the client is closed
  // after it, once a warm-up still letting go has ended.
  boost::asio::awaitable<void> Run();

 private:
  MonitorRun(ContextPtr ctx, Options options, std::vector<sniper::Account> accounts, Parts parts,
             transport::ClientHandle lease);

  boost::asio::awaitable<Status> waitForStart(clock::StartTime start);
  boost::asio::awaitable<Status> followServiceClock(clock::StartTime start);
  // `needed`: no reading in use yet would do for the run; one that cannot be
  // had in time is then logged as such.
  boost::asio::awaitable<Status> readServiceClock(clock::StartTime start, bool needed);
  // A kept reading of the same host, young enough to stand in for a new one.
  void reuseReading();
  // Whether the run still wants a reading of its own: none in use, or one
  // without the arrival bracket that the aim needs.
  bool wantsReading() const;
  void unfinished(std::string_view why);
  void adopt(const clock::ClockReading& reading);
  boost::asio::awaitable<void> checkBeforeStart(clock::StartTime start);
  boost::asio::awaitable<void> warmUp(clock::StartTime at);
  boost::asio::awaitable<void> runLoops();
  boost::asio::awaitable<void> tickProgress(ContextPtr ctx);
  void report(const sniper::Result& r);

  void log(std::string message) { parts_.events->Log(LogLevel::kInfo, std::move(message)); }
  void progress() { parts_.events->Progress(tally_.Progress()); }
  // The service's start moved onto the local clock by the reading in use.
  clock::StartTime localMoment(clock::StartTime start) const;
  // Whether the first call is aimed at the opening; logs why not when asked to.
  bool aims();
  // The WebSocket-style check of the path, once the warm-up has ended.
  boost::asio::awaitable<Status> checkPath(clock::StartTime start, clock::StartTime& local);

  ContextPtr ctx_;
  ContextPtr warmCtx_;  // the warm-up and the check; ended with the run
  Options options_;
  std::vector<sniper::Account> accounts_;
  Parts parts_;
  transport::ClientHandle lease_;
  RunTally tally_;
  std::optional<clock::ClockReading> inUse_;  // none: the local clock
  std::optional<TaskGroup> helpers_;          // the warm-up and the check
  std::chrono::nanoseconds pathCorrection_{0};
  std::atomic<bool> warmedUp_{false};
};

}  // namespace quillot::monitor
