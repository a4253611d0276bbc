/*
 * Looks up the facade's bindings by name and calls each with the argument shape its overload
 * supplies. The binding list is taken once at construction and searched linearly by Find; each
 * Call overload returns a kUnknown error when the name is absent or the binding cannot take that
 * argument.
 */
#include "cli/operations.hpp"

namespace quillot::cli {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

Operations::Operations(app::App& app) : bindings_(app::Bindings(app)) {}

// The first binding with a matching name wins; nullptr when none matches.
const app::Binding* Operations::Find(std::string_view name) const {
  for (const auto& b : bindings_)
    if (b.name == name) return &b;
  return nullptr;
}

Result<OJson> Operations::Call(std::string_view name) const {
  const app::Binding* b = Find(name);
  if (!b) return Fail(ErrorCode::kUnknown, notAvailable(name));
  // Only zero-arity bindings qualify; they receive an empty JSON array as their argument list.
  if (b->arity != 0) return Fail(ErrorCode::kUnknown, std::string(name) + " takes arguments");
  return b->call(Json::array());
}

Result<OJson> Operations::Call(std::string_view name, const app::Config& settings) const {
  const app::Binding* b = Find(name);
  if (!b) return Fail(ErrorCode::kUnknown, notAvailable(name));
  // callWith may be empty: only bindings that provide it accept a Config.
  if (!b->callWith)
    return Fail(ErrorCode::kUnknown, std::string(name) + " takes arguments this front end lacks");
  return b->callWith(settings);
}

Result<OJson> Operations::Call(std::string_view name, const std::string& text) const {
  const app::Binding* b = Find(name);
  if (!b) return Fail(ErrorCode::kUnknown, notAvailable(name));
  // No arity check here: the text goes as a one-element array, "abc" becoming ["abc"], and the
  // binding judges it.
  return b->call(Json::array({text}));
}

std::string Operations::notAvailable(std::string_view name) {
  return "the operation " + std::string(name) + " is not available in this build";
}

}  // namespace quillot::cli
