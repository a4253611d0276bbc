/*
 * Parses the arguments of `quillot run` into Options and maps each Op to its command-line name and
 * bridge binding through the kOps table. ParseOptions makes one pass over the arguments, filling
 * fields and refusing repeats, unknown options and a second operation, then checks the
 * combinations: help returns at once, --print-defaults must stand alone, and otherwise an
 * operation is required, with --cookies for every operation except clock. Every mistake comes back
 * as a kInvalidInput error carrying text for the user.
 */
#include "cli/options.hpp"

#include <array>
#include <utility>

#include "core/command_line.hpp"

namespace quillot::cli {

namespace {

// One row per Op: name is the word typed on the command line, binding the bridge operation it
// runs.
struct OpRow {
  Op op;
  std::string_view name;
  std::string_view binding;
};

// Every Op enumerator has exactly one row; row() and findOp() search it linearly in both
// directions.
constexpr std::array<OpRow, 7> kOps{{
    {Op::kPrizes, "prizes", "ListPrizes"},
    {Op::kPoints, "points", "QueryScores"},
    {Op::kRecords, "records", "GetRecords"},
    {Op::kExchange, "exchange", "Exchange"},
    {Op::kMonitor, "monitor", "StartMonitor"},
    {Op::kCheck, "check", "CheckAccounts"},
    {Op::kClock, "clock", "ServiceClock"},
}};

const OpRow& row(Op op) {
  for (const auto& r : kOps)
    if (r.op == op) return r;
  // All seven enumerators are listed, so this is reached only for an out-of-range value, which
  // then reads as prizes.
  return kOps.front();
}

std::optional<Op> findOp(std::string_view name) {
  for (const auto& r : kOps)
    if (r.name == name) return r.op;
  return std::nullopt;
}

}  // namespace

std::string_view OpName(Op op) {
  return row(op).name;
}

std::string_view OpBinding(Op op) {
  return row(op).binding;
}

std::string_view Usage() {
  return "usage: quillot run OP [--settings FILE] --cookies FILE|-|stored [--json] [--rehearse]\n"
         "       quillot run --print-defaults\n"
         "\n"
         "OP: prizes, points, records, exchange, monitor, check, clock\n"
         "  --settings FILE   JSON object with the page's settings keys; missing keys\n"
         "                    take their defaults (see --print-defaults)\n"
         "  --cookies FILE    one cookie line per account; - reads standard input;\n"
         "                    stored uses the accounts remembered in the keyring\n"
         "                    (./stored for a file of that name; clock needs none)\n"
         "  --json            one JSON object per line on standard output\n"
         "  --rehearse        run against the bundled simulated service on loopback\n"
         "  --print-defaults  write the default settings as JSON\n"
         "\n"
         "exit status: 0 success (monitor: at least one grant), 1 failure,\n"
         "2 bad usage or settings, 3 monitor ended without a grant, 130 interrupted\n";
}

Result<Options> ParseOptions(std::span<const char* const> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A null entry is read as an empty argument, which ends as an unexpected argument or unknown
    // operation error.
    const OptionArg option = SplitOption(args[i] ? args[i] : "");
    const std::string_view arg = option.name;
    // Refuses a repeat before taking the value through TakeValue; an empty value counts as none
    // and fails with "needs a value".
    auto value = [&](std::optional<std::string>& into) -> Status {
      if (into) return Fail(ErrorCode::kInvalidInput, std::string(arg) + " given twice");
      auto given = TakeValue(args, i, option);
      if (!given || given->empty())
        return Fail(ErrorCode::kInvalidInput, std::string(arg) + " needs a value");
      into = std::string(*given);
      return Ok();
    };
    auto flag = [&](bool& into) -> Status {
      // A flag written with an inline value is refused rather than having the value ignored.
      if (option.inlineValue)
        return Fail(ErrorCode::kInvalidInput, std::string(arg) + " takes no value");
      if (into) return Fail(ErrorCode::kInvalidInput, std::string(arg) + " given twice");
      into = true;
      return Ok();
    };

    Status st;
    if (arg == "--settings") {
      st = value(o.settings);
    } else if (arg == "--cookies") {
      st = value(o.cookies);
    } else if (arg == "--json") {
      st = flag(o.json);
    } else if (arg == "--rehearse") {
      st = flag(o.rehearse);
    } else if (arg == "--print-defaults") {
      st = flag(o.printDefaults);
    } else if (arg == "--help" || arg == "-h") {
      // Repeats are allowed and parsing goes on, so help is returned only if every other argument
      // parses too.
      o.help = true;
    } else if (arg.starts_with("-") && arg != "-") {
      st = Fail(ErrorCode::kInvalidInput, "unknown option " + std::string(arg));
    } else if (o.op) {
      st = Fail(ErrorCode::kInvalidInput, "unexpected argument " + std::string(arg));
    } else if (auto op = findOp(arg)) {
      o.op = *op;
    } else {
      st = Fail(ErrorCode::kInvalidInput, "unknown operation " + std::string(arg));
    }
    // The message is kept and the code forced to kInvalidInput, and the first mistake ends the
    // parse.
    if (!st) return std::unexpected(Error(ErrorCode::kInvalidInput, st.error().message));
  }
  // Help wins over the combination checks: "--help" with no operation succeeds.
  if (o.help) return o;
  auto usage = [](std::string text) { return Fail(ErrorCode::kInvalidInput, std::move(text)); };
  if (o.printDefaults) {
    // Only --json may accompany --print-defaults.
    if (o.op || o.settings || o.cookies || o.rehearse)
      return usage("--print-defaults takes no operation or other option");
    return o;
  }
  if (!o.op) return usage("no operation given");
  // Clock talks to no account, so "clock" alone is accepted while "points" alone fails here.
  if (!o.cookies && *o.op != Op::kClock) return usage("--cookies FILE|- is required");
  return o;
}

}  // namespace quillot::cli
