/*
 * Implements `quillot history`: reads its own arguments, opens the history file, and gets data
 * only through the page's named operations, each given one argument wrapped in a JSON array. With
 * no run number it lists runs through ListRuns; with one it fetches that run's calls through
 * RunAttempts, or through ExportAttempts for --csv. The result is printed as a table, as JSON, or
 * as the CSV text, and errors go to stderr with exit status 2 for bad input and 1 otherwise.
 */
#include "cli/history_command.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "cli/cli.hpp"
#include "cli/table.hpp"
#include "core/time_text.hpp"
#include "history/location.hpp"

namespace quillot::cli {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kUsage =
    "usage: quillot history [--json] [--limit N]\n"
    "       quillot history RUN [--json | --csv]\n"
    "Lists the kept runs, newest first, or shows the calls of run RUN.\n";

// run is set by the first bare argument; limit and run never come together once parsing succeeds.
struct HistoryOptions {
  std::optional<std::int64_t> run;
  std::int64_t limit = 0;  // 0: the default
  bool json = false;
  bool csv = false;
  bool help = false;
};

// The whole text must be a number above zero: "12x", "0", "-3" and an empty text all give nothing.
std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// A second bare argument, or any argument starting with a dash that is not listed here, such as
// "-5", is rejected as unknown.
Result<HistoryOptions> parse(std::span<const char* const> args) {
  HistoryOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--json") {
      o.json = true;
    } else if (a == "--csv") {
      o.csv = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--limit") {
      // Consumes the next argument as the number, so "--limit --json" fails as not a number rather
      // than setting --json.
      if (i + 1 >= args.size()) return Fail(ErrorCode::kInvalidInput, "--limit needs a number");
      auto n = number(args[++i]);
      if (!n) return Fail(ErrorCode::kInvalidInput, "--limit takes a whole number above 0");
      o.limit = *n;
    } else if (!a.starts_with("-") && !o.run) {
      auto n = number(a);
      if (!n) return Fail(ErrorCode::kInvalidInput, "not a run number: " + std::string(a));
      o.run = *n;
    } else {
      return Fail(ErrorCode::kInvalidInput, "unknown argument: " + std::string(a));
    }
  }
  // The combinations are checked only after every argument is read, so their order on the command
  // line does not matter.
  if (o.json && o.csv) return Fail(ErrorCode::kInvalidInput, "--json and --csv do not go together");
  if (o.csv && !o.run) return Fail(ErrorCode::kInvalidInput, "--csv needs a run number");
  if (o.run && o.limit != 0)
    return Fail(ErrorCode::kInvalidInput, "--limit is for the list of runs");
  return o;
}

// Milliseconds since the epoch, truncated to whole seconds: 1999 becomes 1; a missing or
// non-integer value gives an empty cell.
std::string localTime(const OJson& ms) {
  if (!ms.is_number_integer()) return "";
  const std::time_t t = static_cast<std::time_t>(ms.get<std::int64_t>() / 1000);
  return FormatTime(t, Zone::kLocal, "%Y-%m-%d %H:%M:%S");
}

// Strings go through TerminalSafe, floats get three decimals (2.5 becomes "2.500"), and any other
// value is printed as JSON, so integers appear plain and null as empty.
std::string cell(const OJson& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return TerminalSafe(v.get_ref<const std::string&>());
  if (v.is_number_float()) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.3f", v.get<double>());
    return buf;
  }
  return v.dump();
}

std::string runsTable(const OJson& runs) {
  Table t({"run", "started", "kind", "sid", "pid", "name", "accounts", "calls", "grants",
           "first sent ms", "first answered ms", "outcome"});
  // A run with no outcome yet is shown as running.
  for (const auto& r : runs)
    t.AddRow({cell(r["id"]), localTime(r["started_at"]), cell(r["kind"]), cell(r["sid"]),
              cell(r["pid"]), cell(r["name"]), cell(r["accounts"]), cell(r["calls"]),
              cell(r["grants"]), cell(r["first_sent_ms"]), cell(r["first_answered_ms"]),
              r["outcome"].is_null() ? "running" : cell(r["outcome"])});
  return t.Empty() ? "no runs kept\n" : t.Render();
}

std::string callsTable(const OJson& calls) {
  Table t({"seq", "loop", "uid", "action", "pid", "status", "sent ms", "rtt ms", "granted", "msg",
           "error"});
  for (const auto& c : calls)
    t.AddRow({cell(c["seq"]), cell(c["loop"]), cell(c["uid"]), cell(c["action"]), cell(c["pid"]),
              cell(c["status"]), cell(c["sent_at_ms"]), cell(c["rtt_ms"]),
              c["granted"] == 1 ? "yes" : "", cell(c["msg"]), cell(c["error"])});
  return t.Empty() ? "no calls kept for this run\n" : t.Render();
}

// Linear search that returns the first binding with this name, or null when there is none.
const app::Binding* find(const std::vector<app::Binding>& bindings, std::string_view name) {
  for (const auto& b : bindings)
    if (b.name == name) return &b;
  return nullptr;
}

}  // namespace

int History(std::span<const char* const> args) {
  auto opts = parse(args);
  if (!opts) {
    std::fprintf(stderr, "error: %s\n%s", opts.error().message.c_str(), kUsage.data());
    return kExitUsage;
  }
  if (opts->help) {
    std::fputs(kUsage.data(), stdout);
    return kExitOK;
  }

  app::App app;
  // Messages from opening the history are written to stderr, one per line.
  app.OpenHistory({history::DefaultFile(), std::nullopt,
                   [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }});
  // Through the page's own operations, as `quillot run` does.
  const auto bindings = app::Bindings(app);
  auto call = [&](std::string_view name, nlohmann::json arg) -> Result<OJson> {
    const auto* b = find(bindings, name);
    if (!b)
      return Fail(ErrorCode::kUnavailable,
                  "the operation " + std::string(name) + " is not available");
    return b->call(nlohmann::json::array({std::move(arg)}));
  };

  // A limit of 0 is passed on unchanged and stands for the default.
  Result<OJson> out = !opts->run  ? call("ListRuns", opts->limit)
                      : opts->csv ? call("ExportAttempts", *opts->run)
                                  : call("RunAttempts", *opts->run);
  if (!out) {
    std::fprintf(stderr, "error: %s\n", out.error().message.c_str());
    // An invalid-input failure from the operation itself, such as an unknown run, exits as a usage
    // error.
    return out.error().Is(ErrorCode::kInvalidInput) ? kExitUsage : kExitFailed;
  }
  std::string text;
  if (!opts->run)
    text = opts->json ? out->dump() + "\n" : runsTable(*out);
  else if (opts->csv)
    text = (*out)["csv"].get<std::string>();
  else
    text = opts->json ? out->dump() + "\n" : callsTable(*out);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return kExitOK;
}

}  // namespace quillot::cli
