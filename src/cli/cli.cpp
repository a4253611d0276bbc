#include "cli/cli.hpp"

#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "cli/options.hpp"
#include "cli/printer.hpp"
#include "cli/session.hpp"

namespace quillot::cli {

namespace {

// The arguments read, or the exit status when reading them ends the run
// (a mistake in them, or --help).
std::optional<int> parse(std::span<const char* const> args, Options& out) {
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
  out = std::move(*opts);
  return std::nullopt;
}

}  // namespace

// parse → settings → rehearsal → run → report (the last two in Execute).
int Run(std::span<const char* const> args, const app::ServiceOptions& service) {
  Options opts;
  if (auto exit = parse(args, opts)) return *exit;
  Session session(opts, service);
  if (auto exit = session.Settings()) return *exit;
  if (auto exit = session.Rehearse()) return *exit;
  return session.Execute();
}

}  // namespace quillot::cli
