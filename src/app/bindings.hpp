// The page-facing operations of App as named calls with JSON in and out, for
// the shell to expose to the page.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quillot::app {

class App;
struct Config;

// How long a call may take, for the shell to keep quick calls apart:
// account calls wait on the service (seconds, under faults); control calls
// answer from the program's own state and must never queue behind them;
// history calls read the kept file (a large one, or one another instance
// holds, takes a while) and have threads of their own, away from both.
enum class CallKind { Account, Control, History };

// args is the call's JSON argument array; the shell checks that it is an array
// of `arity` elements (the last `optional` of them may be left out) before
// calling. A badly typed argument becomes
// the call's error text; no exception leaves call.
struct Binding {
  std::string name;
  std::size_t arity;
  std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)> call;
  CallKind kind = CallKind::Account;
  // For an operation whose one argument is the settings: the same call with
  // a value already checked, for a front end that built it without JSON.
  std::function<Result<nlohmann::ordered_json>(const Config& cfg)> callWith = nullptr;
  std::size_t optional = 0;
};

// The page operations, bound to app (which must outlive the bindings).
std::vector<Binding> Bindings(App& app);

}  // namespace quillot::app
