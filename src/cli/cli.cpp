#include "cli/cli.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "cli/inputs.hpp"
#include "cli/options.hpp"
#include "cli/printer.hpp"
#include "cli/result_view.hpp"
#include "cli/run_events.hpp"
#include "cli/stop_signals.hpp"
#include "history/location.hpp"
#include "rehearsal/rehearsal.hpp"

namespace quillot::cli {

namespace {

using rehearsal::Rehearsal;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The facade's operations by name, called the way the bridge calls them.
class Operations {
 public:
  explicit Operations(app::App& app) : bindings_(app::Bindings(app)) {}

  const app::Binding* Find(std::string_view name) const {
    for (const auto& b : bindings_)
      if (b.name == name) return &b;
    return nullptr;
  }

  // An operation that takes no argument.
  Result<OJson> Call(std::string_view name) const {
    const app::Binding* b = Find(name);
    if (!b) return Fail(ErrorCode::kUnknown, notAvailable(name));
    if (b->arity != 0) return Fail(ErrorCode::kUnknown, std::string(name) + " takes arguments");
    return b->call(Json::array());
  }

  // An operation whose one argument is the settings, handed over as a value.
  Result<OJson> Call(std::string_view name, const app::Config& settings) const {
    const app::Binding* b = Find(name);
    if (!b) return Fail(ErrorCode::kUnknown, notAvailable(name));
    if (!b->callWith)
      return Fail(ErrorCode::kUnknown, std::string(name) + " takes arguments this front end lacks");
    return b->callWith(settings);
  }

  // An operation whose one argument is a text.
  Result<OJson> Call(std::string_view name, const std::string& text) const {
    const app::Binding* b = Find(name);
    if (!b) return Fail(ErrorCode::kUnknown, notAvailable(name));
    return b->call(Json::array({text}));
  }

  static std::string notAvailable(std::string_view name) {
    return "the operation " + std::string(name) + " is not available in this build";
  }

 private:
  std::vector<app::Binding> bindings_;
};

// What the stop-signal thread needs to end the run.
struct Interrupt {
  std::mutex mu;
  const Rehearsal* rehearsal = nullptr;  // to end its child on an immediate exit
  int startCancel = -1;             // an eventfd while the rehearsal starts: written, not exited
  bool monitoring = false;          // a monitor may run: stop it, do not exit
  const Operations* ops = nullptr;  // the run's: a rehearsal's go to its own facade
  std::atomic<bool> requested{false};
};

[[noreturn]] void exitNow(Interrupt& in, Printer& printer) {
  {
    std::lock_guard lock(in.mu);
    if (in.rehearsal) in.rehearsal->Abort();
  }
  printer.Note("interrupted");
  printer.Flush();
  std::_Exit(kExitInterrupted);
}

int usageError(Printer& printer, const std::string& text) {
  printer.Error(text);
  return kExitUsage;
}

}  // namespace

int Run(std::span<const char* const> args, const app::ServiceOptions& service) {
  bool jsonAsked = false;
  for (const char* a : args)
    if (a && std::string_view(a) == "--json") jsonAsked = true;
  auto opts = ParseOptions(args);
  if (!opts) {
    Printer printer(jsonAsked);
    printer.Error(opts.error().message);
    std::fputs(Usage().data(), stderr);
    return kExitUsage;
  }
  if (opts->help) {
    std::fputs(Usage().data(), stdout);
    return kExitOK;
  }
  Printer printer(opts->json);

  app::App app(service);
  Operations ops(app);
  // From here on a stop signal ends the run (a monitor, gently), also while
  // the cookies are still being read from a terminal. The rehearsal is
  // declared first so that the watcher, which may end its child, stops first.
  // A rehearsal's run goes through a facade of its own, made once the
  // simulator is up, whose clients go to the simulator and trust its CA.
  std::unique_ptr<Rehearsal> rehearsal;
  std::unique_ptr<app::App> rehearsalApp;
  std::unique_ptr<Operations> rehearsalOps;
  Interrupt interrupt;
  interrupt.ops = &ops;
  StopSignals signals([&](int count) {
    interrupt.requested = true;
    bool monitoring = false;
    const Operations* runOps = nullptr;
    {
      std::lock_guard lock(interrupt.mu);
      monitoring = interrupt.monitoring;
      runOps = interrupt.ops;
      // The start unwinds itself, so that its folder and child go with it.
      if (interrupt.startCancel >= 0) {
        const std::uint64_t one = 1;
        (void)!write(interrupt.startCancel, &one, sizeof one);
        return;
      }
    }
    if (count > 1 || !monitoring) exitNow(interrupt, printer);
    printer.Note("stopping the monitor (Ctrl-C again to quit at once)");
    (void)runOps->Call("StopMonitor");
  });

  app::Config settings = app.DefaultConfig();
  if (opts->printDefaults) {
    OJson defaults = settings;
    defaults.erase("cookieText");
    printer.Extra("defaults", defaults, defaults.dump(2) + "\n");
    return kExitOK;
  }

  // Settings and cookies first: a mistake in them costs no connection.
  // The settings are read and checked once, here; the operations take the value.
  if (opts->settings) {
    auto loaded = LoadSettings(*opts->settings, std::move(settings));
    if (!loaded) return usageError(printer, loaded.error().message);
    settings = std::move(*loaded);
  }
  std::vector<std::int64_t> uids;
  if (opts->cookies && *opts->cookies == kStoredCookies) {
    // The accounts remembered in the keyring; the cookies stay in the facade.
    if (auto st = app.LoadRememberedAccounts(); !st) {
      printer.Error("remembered accounts: " + st.error().message);
      return kExitFailed;
    }
    for (const auto& a : app.StoredAccounts()) uids.push_back(a.UID);
    if (uids.empty())
      return usageError(printer,
                        "no remembered accounts: turn on 记住账号 in the window and save accounts");
    settings.CookieText.clear();
  } else if (opts->cookies) {
    auto text = ReadCookies(*opts->cookies, [&](std::string_view w) { printer.Note(w); });
    if (!text) return usageError(printer, text.error().message);
    const std::string source =
        *opts->cookies == "-" ? std::string("standard input") : *opts->cookies;
    auto preview = ops.Call("PreviewAccounts", *text);
    if (!preview) return usageError(printer, preview.error().message);
    for (const auto& line : *preview) {
      if (!line.value("valid", false))
        return usageError(printer, "cookie line " + line["line"].dump() + " of " + source + ": " +
                                       line.value("error", "invalid"));
      uids.push_back(line.value("uid", std::int64_t{0}));
    }
    if (uids.empty()) return usageError(printer, "no cookie lines in " + source);
    // In memory only, and only ever handed to the facade.
    settings.CookieText = std::move(*text);
  }

  const Op op = *opts->op;
  const std::string binding(OpBinding(op));
  if (!ops.Find(binding)) {
    printer.Error(Operations::notAvailable(binding) + ": `quillot run " + std::string(OpName(op)) +
                  "` needs it");
    return kExitFailed;
  }

  app::App* runApp = &app;
  const Operations* runOps = &ops;
  if (opts->rehearse) {
    const int cancel = eventfd(0, EFD_CLOEXEC);
    if (cancel < 0) {
      printer.Error("rehearsal: eventfd: " + std::string(std::strerror(errno)));
      return kExitFailed;
    }
    {
      std::lock_guard lock(interrupt.mu);
      interrupt.startCancel = cancel;
    }
    auto started = Rehearsal::Start(cancel);
    {
      std::lock_guard lock(interrupt.mu);
      interrupt.startCancel = -1;
    }
    close(cancel);
    if (!started && interrupt.requested) {
      printer.Note("interrupted");
      return kExitInterrupted;
    }
    if (!started) {
      printer.Error(started.error().message);
      return kExitFailed;
    }
    rehearsal = std::move(*started);
    {
      std::lock_guard lock(interrupt.mu);
      interrupt.rehearsal = rehearsal.get();
    }
    if (interrupt.requested) exitNow(interrupt, printer);
    const app::Config cfg = app::normalizeConfig(settings);
    auto stocked = rehearsal->Stock({.sid = cfg.SID,
                                     .pid = cfg.PID,
                                     .prizeName = cfg.Name,
                                     .loops = cfg.Loops,
                                     .transport = cfg.Transport,
                                     .uids = uids,
                                     .monitor = op == Op::kMonitor});
    if (!stocked) {
      printer.Error(stocked.error().message);
      return kExitFailed;
    }
    if (op == Op::kMonitor) settings.StartAt = stocked->startAt;
    settings.WSSHost = stocked->wssHost;
    settings.CookieText = stocked->cookieText;
    rehearsalApp = std::make_unique<app::App>(app::ServiceOptions{
        .endpoint = rehearsal->Endpoint(), .trustFile = rehearsal->TrustFile()});
    rehearsalOps = std::make_unique<Operations>(*rehearsalApp);
    runApp = rehearsalApp.get();
    runOps = rehearsalOps.get();
    std::lock_guard lock(interrupt.mu);
    interrupt.ops = runOps;
  }

  auto events = std::make_shared<RunEvents>(printer, opts->rehearse);
  runApp->Startup(events, app::App::FrontEnd::kHeadless);
  // Kept like the page's runs, a rehearsal marked as one.
  runApp->OpenHistory({history::DefaultFile(), std::nullopt, nullptr});
  if (opts->rehearse) {
    runApp->MarkRehearsal();
    runApp->HoldNotices(true);
  }
  // Once stock and start time are set, a report is due whatever the outcome.
  auto report = [&](std::optional<Rehearsal::Clock::time_point> firstAnswer,
                    std::optional<std::int64_t> grantsSeen) {
    if (!rehearsal) return;
    auto r = rehearsal->Report(firstAnswer, grantsSeen);
    if (!r) {
      printer.Note("rehearsal report: " + r.error().message);
      return;
    }
    const MonitorTally aimed = events->Tally();
    (*r)["path_rtt_ms"] = aimed.rttMs;
    (*r)["aim_lead_ms"] = aimed.aimLeadMs;
    printer.Extra("rehearsal", *r, Rehearsal::ReportText(*r));
  };

  if (op != Op::kMonitor) {
    auto result = runOps->Call(binding, settings);
    const auto answered = Rehearsal::Clock::now();
    report(answered, std::nullopt);
    if (!result) {
      printer.Error(result.error().message);
      return kExitFailed;
    }
    printer.Result(RenderResult(op, *result), *result);
    return EveryAccountFailed(*result) ? kExitFailed : kExitOK;
  }

  {
    std::lock_guard lock(interrupt.mu);
    interrupt.monitoring = true;
  }
  if (auto started = runOps->Call(binding, settings); !started) {
    report(std::nullopt, std::nullopt);
    printer.Error(started.error().message);
    return interrupt.requested ? kExitInterrupted : kExitFailed;
  }
  // A stop that came before the monitor existed had nothing to stop.
  if (interrupt.requested) (void)runOps->Call("StopMonitor");
  events->WaitStopped();
  // A push may be the only way a headless run's user hears of a grant: its
  // outcome, failure included, is printed before the output closes.
  runApp->WaitNotices();

  const MonitorTally tally = events->Tally();
  const bool interrupted = interrupt.requested;
  report(tally.firstAnswer, static_cast<std::int64_t>(tally.grants.size()));
  const OJson summary = {{"state", tally.stopMessage}, {"interrupted", interrupted},
                         {"results", tally.results},   {"canceled", tally.canceled},
                         {"attempts", tally.attempts}, {"grants", tally.grants}};
  printer.Result(RenderResult(op, summary), summary);
  if (interrupted) return kExitInterrupted;
  return tally.grants.empty() ? kExitNoGrant : kExitOK;
}

}  // namespace quillot::cli
