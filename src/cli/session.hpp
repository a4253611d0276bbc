// One `quillot run` after its arguments are read, in the order it goes:
// the settings and cookies, the rehearsal's simulator when asked for, the
// operation or monitor, and the report.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/service_options.hpp"
#include "cli/operations.hpp"
#include "cli/options.hpp"
#include "cli/printer.hpp"
#include "cli/run_events.hpp"
#include "cli/stop_signals.hpp"
#include "rehearsal/rehearsal.hpp"

namespace quillot::cli {

// What the stop-signal thread needs to end the run.
struct Interrupt {
  std::mutex mu;
  const rehearsal::Rehearsal* rehearsal = nullptr;  // to end its child on an immediate exit
  int startCancel = -1;             // an eventfd while the rehearsal starts: written, not exited
  bool monitoring = false;          // a monitor may run: stop it, do not exit
  const Operations* ops = nullptr;  // the run's: a rehearsal's go to its own facade
  app::App* app = nullptr;          // the run's facade: its history is written before an exit
  std::atomic<bool> requested{false};
};

class Session {
 public:
  // From here on a stop signal ends the run (a monitor, gently), also while
  // the cookies are still being read from a terminal.
  Session(const Options& opts, const app::ServiceOptions& service);

  // Each stage answers the exit status when the run ends in it.
  std::optional<int> Settings();
  std::optional<int> Rehearse();
  int Execute();

 private:
  using Clock = rehearsal::Rehearsal::Clock;

  void onSignal(int count);
  std::optional<int> readCookies();
  std::optional<int> startSimulator();
  std::optional<int> stockSimulator();
  int runOperation();
  int runMonitor();
  // Once stock and start time are set, a report is due whatever the outcome.
  void report(std::optional<Clock::time_point> firstAnswer, std::optional<std::int64_t> grantsSeen);

  // Members in the order they are made; they end in the reverse order. The
  // rehearsal comes before the watcher, which may end its child, so that the
  // watcher stops first.
  const Options& opts_;
  Printer printer_;
  app::App app_;
  Operations ops_;
  // A rehearsal's run goes through a facade of its own, made once the
  // simulator is up, whose clients go to the simulator and trust its CA.
  std::unique_ptr<rehearsal::Rehearsal> rehearsal_;
  std::unique_ptr<app::App> rehearsalApp_;
  std::unique_ptr<Operations> rehearsalOps_;
  Interrupt interrupt_;
  StopSignals signals_;
  app::Config settings_;
  std::vector<std::int64_t> uids_;
  Op op_{};              // set by Settings
  std::string binding_;  // op_'s operation
  app::App* runApp_ = &app_;
  const Operations* runOps_ = &ops_;
  std::shared_ptr<RunEvents> events_;
};

}  // namespace quillot::cli
