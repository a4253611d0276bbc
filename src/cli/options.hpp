// The arguments of `quillot run`, read without touching any file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillot::cli {

// The operations a headless run can do, by their command-line names.
enum class Op { kPrizes, kPoints, kRecords, kExchange, kMonitor, kCheck, kClock };

// --cookies stored: the accounts remembered in the keyring.
inline constexpr std::string_view kStoredCookies = "stored";

struct Options {
  std::optional<Op> op;                 // absent only with printDefaults or help
  std::optional<std::string> settings;  // --settings FILE; absent: every key its default
  std::optional<std::string> cookies;   // --cookies FILE, "-" for standard input, or kStoredCookies
  bool json = false;                    // --json: one JSON object per line
  bool rehearse = false;                // --rehearse: against a local simulated service
  bool printDefaults = false;           // --print-defaults
  bool help = false;                    // --help
};

// args are those after "run". A mistake is an error text for the user.
Result<Options> ParseOptions(std::span<const char* const> args);

std::string_view Usage();
std::string_view OpName(Op op);
// The bridge operation an Op goes through.
std::string_view OpBinding(Op op);

}  // namespace quillot::cli
