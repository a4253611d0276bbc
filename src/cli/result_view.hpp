// The table at the end of a headless run, made from the operation's JSON
// result (the same JSON the page gets).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cli/options.hpp"

namespace quillot::cli {

// Text for standard output; an operation whose result shape is not known
// (a newer operation) is shown as key/value rows.
std::string RenderResult(Op op, const nlohmann::ordered_json& result);

// True when every account of a per-account result failed: then the operation
// as a whole did not succeed.
bool EveryAccountFailed(const nlohmann::ordered_json& result);

}  // namespace quillot::cli
