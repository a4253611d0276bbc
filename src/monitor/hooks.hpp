// What a monitor run is given from outside: the local clock it waits on, the
// way it keeps the machine awake, where grants and events go. The facade
// wires the real ones; tests hand in fakes and drive a whole run in
// milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/context.hpp"
#include "clock/start_time.hpp"
#include "core/error.hpp"
#include "monitor/run_report.hpp"
#include "sniper/sniper.hpp"
#include "transport/activity_client.hpp"
#include "transport/client.hpp"

namespace quillot::monitor {

// The local wall clock: what time it is, and waiting for a moment on it.
class LocalClock {
 public:
  virtual ~LocalClock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Completes when `when` is reached (no error) or ctx ends (its error).
  virtual boost::asio::awaitable<Status> WaitUntil(ContextPtr ctx, clock::StartTime when) = 0;
};

// The machine's own clock.
class SystemClock final : public LocalClock {
 public:
  std::chrono::system_clock::time_point Now() const override;
  boost::asio::awaitable<Status> WaitUntil(ContextPtr ctx, clock::StartTime when) override;
};

// Keeps the machine from sleeping while a run waits and runs. Both calls
// return at once, whatever the system does: a slow or hung answer must never
// delay the start nor hold a thread of the run.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual void Request(std::string why) = 0;
  virtual void Release() = 0;
};

enum class LogLevel { kInfo, kError };

// Where a run's output goes. Called from the run's threads, never two at once
// for one run except Call and Result, which the runner's tasks may call
// together.
class Events {
 public:
  virtual ~Events() = default;
  virtual void Log(LogLevel level, std::string message) = 0;
  // Where the run is; sent when it moved.
  virtual void Progress(const RunProgress& progress) = 0;
  // One call, the moment its answer (or failure) arrived, before its result;
  // loopsBegin is when the loops began, on the call's clock.
  virtual void Call(const sniper::Call& call, std::chrono::steady_clock::time_point loopsBegin) = 0;
  // One runner result (its calls told already) and where it lies on the
  // run's timeline.
  virtual void Result(const sniper::Result& r, const ResultTimes& times) = 0;
  // A prize was granted.
  virtual void Granted(std::int64_t loop, std::int64_t uid, std::string prize,
                       std::chrono::system_clock::time_point at) = 0;
  // The runner has ended: no grant follows.
  virtual void LoopsEnded() = 0;
  // The closing figures and their log line.
  virtual void Summary(const RunSummary& summary, std::string line) = 0;
  // The run is over for the page; a warm-up may still be letting go.
  virtual void Stopped() = 0;
};

// Makes the run's client once, when it starts.
using ClientFactory = std::function<Result<transport::ClientHandle>()>;

// The accounts checked once, a minute ahead of a distant start.
using PreStartCheck = std::function<boost::asio::awaitable<void>(
    ContextPtr ctx, std::shared_ptr<transport::ActivityClient> client)>;

}  // namespace quillot::monitor
