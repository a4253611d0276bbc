/*
 * Takes one headless run through three stages, Settings, Rehearse and Execute, each of which
 * answers an exit status when the run ends in it. Settings loads the settings and cookies and
 * checks that the operation's binding exists. Rehearse, when asked for, starts and stocks a
 * simulator and points runApp_ and runOps_ at a facade of its own. Execute starts that facade with
 * a RunEvents sink and runs the operation once, or runs the monitor until it reports that it
 * stopped. The stop-signal thread reads the shared Interrupt under its mutex to choose between
 * cancelling a start, stopping the monitor and exiting at once.
 */
#include "cli/session.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "cli/cli.hpp"
#include "cli/inputs.hpp"
#include "cli/result_view.hpp"
#include "history/location.hpp"

namespace quillot::cli {

namespace {

using rehearsal::Rehearsal;
using OJson = nlohmann::ordered_json;

// Runs on the signal thread. The rehearsal is aborted and the facade pointer read under the lock,
// the facade is shut down outside it, and std::_Exit runs no destructors, so nothing waits for the
// watcher thread that is running this.
[[noreturn]] void exitNow(Interrupt& in, Printer& printer) {
  app::App* app = nullptr;
  {
    std::lock_guard lock(in.mu);
    if (in.rehearsal) in.rehearsal->Abort();
    app = in.app;
  }
  // Calls already answered (an exchange's grants among them) reach the file;
  // the history's own limit keeps this from holding the exit.
  if (app) app->Shutdown();
  printer.Note("interrupted");
  printer.Flush();
  std::_Exit(kExitInterrupted);
}

// Prints the text as an error and yields kExitUsage, so that a stage can return it as its status.
int usageError(Printer& printer, const std::string& text) {
  printer.Error(text);
  return kExitUsage;
}

}  // namespace

// signals_ starts its thread in its own initializer, so a signal may come before the body runs;
// monitoring is still false then, so onSignal exits without touching ops.
Session::Session(const Options& opts, const app::ServiceOptions& service)
    : opts_(opts), printer_(opts.json), app_(service), ops_(app_), signals_([this](int count) {
        onSignal(count);
      }) {
  std::lock_guard lock(interrupt_.mu);
  interrupt_.ops = &ops_;
  interrupt_.app = &app_;
}

// Whatever the count, a signal during the simulator's start only writes the eventfd. After that, a
// second signal, or any signal outside a monitor, exits at once; a first signal during a monitor
// only asks the monitor to stop.
void Session::onSignal(int count) {
  // Set before anything else, so startSimulator and runMonitor see the request even when this
  // returns early.
  interrupt_.requested = true;
  bool monitoring = false;
  const Operations* runOps = nullptr;
  {
    std::lock_guard lock(interrupt_.mu);
    monitoring = interrupt_.monitoring;
    runOps = interrupt_.ops;
    // The start unwinds itself, so that its folder and child go with it.
    if (interrupt_.startCancel >= 0) {
      // An eventfd write must be exactly eight bytes; this adds one to its counter.
      const std::uint64_t one = 1;
      (void)!write(interrupt_.startCancel, &one, sizeof one);
      return;
    }
  }
  if (count > 1 || !monitoring) exitNow(interrupt_, printer_);
  printer_.Note("stopping the monitor (Ctrl-C again to quit at once)");
  (void)runOps->Call("StopMonitor");
}

std::optional<int> Session::Settings() {
  settings_ = app_.DefaultConfig();
  if (opts_.printDefaults) {
    OJson defaults = settings_;
    // The cookie text is kept out of the printed defaults.
    defaults.erase("cookieText");
    printer_.Extra("defaults", defaults, defaults.dump(2) + "\n");
    return kExitOK;
  }
  // Settings and cookies first: a mistake in them costs no connection.
  // The settings are read and checked once, here; the operations take the value.
  if (opts_.settings) {
    auto loaded = LoadSettings(*opts_.settings, std::move(settings_));
    if (!loaded) return usageError(printer_, loaded.error().message);
    settings_ = std::move(*loaded);
  }
  if (auto exit = readCookies()) return exit;
  op_ = *opts_.op;
  binding_ = std::string(OpBinding(op_));
  // An operation the facade does not offer ends the run as failed, not as a usage error.
  if (!ops_.Find(binding_)) {
    printer_.Error(Operations::notAvailable(binding_) + ": `quillot run " +
                   std::string(OpName(op_)) + "` needs it");
    return kExitFailed;
  }
  return std::nullopt;
}

// kStoredCookies takes the UIDs of the keyring's accounts; any other value is a file, or "-" for
// standard input, whose lines the facade previews. With no cookies option uids_ stays empty and
// the run goes on.
std::optional<int> Session::readCookies() {
  if (opts_.cookies && *opts_.cookies == kStoredCookies) {
    // The accounts remembered in the keyring; the cookies stay in the facade.
    if (auto st = app_.LoadRememberedAccounts(); !st) {
      printer_.Error("remembered accounts: " + st.error().message);
      return kExitFailed;
    }
    for (const auto& a : app_.StoredAccounts()) uids_.push_back(a.UID);
    if (uids_.empty())
      return usageError(printer_,
                        "no remembered accounts: turn on 记住账号 in the window and save accounts");
    // Cleared so that no cookie text from a settings file goes along with the remembered accounts.
    settings_.CookieText.clear();
    return std::nullopt;
  }
  if (!opts_.cookies) return std::nullopt;
  auto text = ReadCookies(*opts_.cookies, [&](std::string_view w) { printer_.Note(w); });
  if (!text) return usageError(printer_, text.error().message);
  const std::string source = *opts_.cookies == "-" ? std::string("standard input") : *opts_.cookies;
  auto preview = ops_.Call("PreviewAccounts", *text);
  if (!preview) return usageError(printer_, preview.error().message);
  for (const auto& line : *preview) {
    if (!line.value("valid", false))
      return usageError(printer_, "cookie line " + line["line"].dump() + " of " + source + ": " +
                                      line.value("error", "invalid"));
    // A valid line without a uid adds 0.
    uids_.push_back(line.value("uid", std::int64_t{0}));
  }
  if (uids_.empty()) return usageError(printer_, "no cookie lines in " + source);
  // In memory only, and only ever handed to the facade.
  settings_.CookieText = std::move(*text);
  return std::nullopt;
}

// The simulator must be running before it can be stocked.
std::optional<int> Session::Rehearse() {
  if (!opts_.rehearse) return std::nullopt;
  if (auto exit = startSimulator()) return exit;
  return stockSimulator();
}

std::optional<int> Session::startSimulator() {
  const int cancel = eventfd(0, EFD_CLOEXEC);
  if (cancel < 0) {
    printer_.Error("rehearsal: eventfd: " + std::string(std::strerror(errno)));
    return kExitFailed;
  }
  {
    std::lock_guard lock(interrupt_.mu);
    // While Start runs, a signal writes this eventfd instead of exiting.
    interrupt_.startCancel = cancel;
  }
  auto started = Rehearsal::Start(cancel);
  {
    std::lock_guard lock(interrupt_.mu);
    // Withdrawn under the lock before the close, so the signal thread never writes a closed
    // descriptor.
    interrupt_.startCancel = -1;
  }
  close(cancel);
  // A start that failed after a signal is reported as interrupted, not with the start's own error.
  if (!started && interrupt_.requested) {
    printer_.Note("interrupted");
    return kExitInterrupted;
  }
  if (!started) {
    printer_.Error(started.error().message);
    return kExitFailed;
  }
  rehearsal_ = std::move(*started);
  {
    std::lock_guard lock(interrupt_.mu);
    // Published so that an immediate exit can abort the simulator's child.
    interrupt_.rehearsal = rehearsal_.get();
  }
  // A signal that came while the start still succeeded exits now, when exitNow can end the child.
  if (interrupt_.requested) exitNow(interrupt_, printer_);
  return std::nullopt;
}

std::optional<int> Session::stockSimulator() {
  const app::Config cfg = app::normalizeConfig(settings_);
  auto stocked = rehearsal_->Stock({.sid = cfg.SID,
                                    .pid = cfg.PID,
                                    .prizeName = cfg.Name,
                                    .loops = cfg.Loops,
                                    .transport = cfg.Transport,
                                    .uids = uids_,
                                    .monitor = op_ == Op::kMonitor});
  if (!stocked) {
    printer_.Error(stocked.error().message);
    return kExitFailed;
  }
  // Only a monitor takes the simulator's start time; the host and cookie text always come from it.
  if (op_ == Op::kMonitor) settings_.StartAt = stocked->startAt;
  settings_.WSSHost = stocked->wssHost;
  settings_.CookieText = stocked->cookieText;
  rehearsalApp_ = std::make_unique<app::App>(app::ServiceOptions{
      .endpoint = rehearsal_->Endpoint(), .trustFile = rehearsal_->TrustFile()});
  rehearsalOps_ = std::make_unique<Operations>(*rehearsalApp_);
  runApp_ = rehearsalApp_.get();
  runOps_ = rehearsalOps_.get();
  // From here on a signal stops or exits the rehearsal's facade, not the default one.
  std::lock_guard lock(interrupt_.mu);
  interrupt_.ops = runOps_;
  interrupt_.app = runApp_;
  return std::nullopt;
}

int Session::Execute() {
  events_ = std::make_shared<RunEvents>(printer_, opts_.rehearse);
  runApp_->Startup(events_, app::App::FrontEnd::kHeadless);
  // Kept like the page's runs, a rehearsal marked as one.
  runApp_->OpenHistory({history::DefaultFile(), std::nullopt, nullptr});
  if (opts_.rehearse) {
    runApp_->MarkRehearsal();
    runApp_->HoldNotices(true);
  }
  // Settings must already have set op_, binding_ and settings_.
  return op_ == Op::kMonitor ? runMonitor() : runOperation();
}

int Session::runOperation() {
  auto result = runOps_->Call(binding_, settings_);
  const auto answered = Clock::now();
  // Reported before the result is checked, so a rehearsal gets its report even when the call
  // failed.
  report(answered, std::nullopt);
  if (!result) {
    printer_.Error(result.error().message);
    return kExitFailed;
  }
  printer_.Result(RenderResult(op_, *result), *result);
  // A call that succeeded still fails the run when every account in its result failed.
  return EveryAccountFailed(*result) ? kExitFailed : kExitOK;
}

int Session::runMonitor() {
  {
    std::lock_guard lock(interrupt_.mu);
    // Set before the start, so that a signal from here on stops the monitor instead of exiting.
    interrupt_.monitoring = true;
  }
  if (auto started = runOps_->Call(binding_, settings_); !started) {
    report(std::nullopt, std::nullopt);
    printer_.Error(started.error().message);
    // A start that failed after a signal counts as interrupted.
    return interrupt_.requested ? kExitInterrupted : kExitFailed;
  }
  // A stop that came before the monitor existed had nothing to stop.
  if (interrupt_.requested) (void)runOps_->Call("StopMonitor");
  events_->WaitStopped();
  // A push may be the only way a headless run's user hears of a grant: its
  // outcome, failure included, is printed before the output closes.
  runApp_->WaitNotices();

  const MonitorTally tally = events_->Tally();
  const bool interrupted = interrupt_.requested;
  report(tally.firstAnswer, static_cast<std::int64_t>(tally.grants.size()));
  const OJson summary = {{"state", tally.stopMessage}, {"interrupted", interrupted},
                         {"results", tally.results},   {"canceled", tally.canceled},
                         {"attempts", tally.attempts}, {"grants", tally.grants}};
  printer_.Result(RenderResult(op_, summary), summary);
  // Interruption wins over grants: an interrupted run with two grants still answers
  // kExitInterrupted.
  if (interrupted) return kExitInterrupted;
  return tally.grants.empty() ? kExitNoGrant : kExitOK;
}

void Session::report(std::optional<Clock::time_point> firstAnswer,
                     std::optional<std::int64_t> grantsSeen) {
  // Only a rehearsal has a report; when it cannot be made, a note is printed and the exit status
  // is left as it is.
  if (!rehearsal_) return;
  auto r = rehearsal_->Report(firstAnswer, grantsSeen);
  if (!r) {
    printer_.Note("rehearsal report: " + r.error().message);
    return;
  }
  // The aim comes from the monitor's summary; without one both stay null.
  const MonitorTally aimed = events_->Tally();
  (*r)["path_rtt_ms"] = aimed.rttMs;
  (*r)["aim_lead_ms"] = aimed.aimLeadMs;
  printer_.Extra("rehearsal", *r, Rehearsal::ReportText(*r));
}

}  // namespace quillot::cli
