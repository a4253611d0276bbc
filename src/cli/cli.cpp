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
#include "cli/rehearsal.hpp"
#include "cli/result_view.hpp"
#include "cli/run_events.hpp"
#include "cli/stop_signals.hpp"
#include "history/location.hpp"

namespace quillot::cli {

namespace {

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
  int startCancel = -1;     // an eventfd while the rehearsal starts: written, not exited
  bool monitoring = false;  // a monitor may run: stop it, do not exit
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

int Run(std::span<const char* const> args) {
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

  app::App app;
  Operations ops(app);
  // From here on a stop signal ends the run (a monitor, gently), also while
  // the cookies are still being read from a terminal. The rehearsal is
  // declared first so that the watcher, which may end its child, stops first.
  std::unique_ptr<Rehearsal> rehearsal;
  Interrupt interrupt;
  StopSignals signals([&](int count) {
    interrupt.requested = true;
    bool monitoring = false;
    {
      std::lock_guard lock(interrupt.mu);
      monitoring = interrupt.monitoring;
      // The start unwinds itself, so that its folder and child go with it.
      if (interrupt.startCancel >= 0) {
        const std::uint64_t one = 1;
        (void)!write(interrupt.startCancel, &one, sizeof one);
        return;
      }
    }
    if (count > 1 || !monitoring) exitNow(interrupt, printer);
    printer.Note("stopping the monitor (Ctrl-C again to quit at once)");
    (void)ops.Call("StopMonitor");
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

  auto events = std::make_shared<RunEvents>(printer, opts->rehearse);
  app.Startup(events, app::App::FrontEnd::kHeadless);
  // Kept like the page's runs, a rehearsal marked as one.
  app.OpenHistory({history::DefaultFile(), std::nullopt, nullptr});
  if (opts->rehearse) app.MarkRehearsal();

  if (opts->rehearse) {
    app.HoldNotices(true);
    const int cancel = eventfd(0, EFD_CLOEXEC);
    if (cancel < 0) {
      printer.Error("rehearsal: eventfd: " + std::string(std::strerror(errno)));
      return kExitFailed;
    }
    {
      std::lock_guard lock(interrupt.mu);
      interrupt.startCancel = cancel;
    }
    // No thread reads the environment meanwhile: the facade's threads stay
    // idle until the first operation, and the signal watcher never does.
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
    if (auto st = rehearsal->Stock(settings, uids, op == Op::kMonitor); !st) {
      printer.Error(st.error().message);
      return kExitFailed;
    }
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
    auto result = ops.Call(binding, settings);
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
  if (auto started = ops.Call(binding, settings); !started) {
    report(std::nullopt, std::nullopt);
    printer.Error(started.error().message);
    return interrupt.requested ? kExitInterrupted : kExitFailed;
  }
  // A stop that came before the monitor existed had nothing to stop.
  if (interrupt.requested) (void)ops.Call("StopMonitor");
  events->WaitStopped();
  // A push may be the only way a headless run's user hears of a grant: its
  // outcome, failure included, is printed before the output closes.
  app.WaitNotices();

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
