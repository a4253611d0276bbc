// The facade's operations by name, called the way the bridge calls them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bindings.hpp"
#include "core/error.hpp"

namespace quillot::cli {

class Operations {
 public:
  explicit Operations(app::App& app);

  const app::Binding* Find(std::string_view name) const;

  // An operation that takes no argument.
  Result<nlohmann::ordered_json> Call(std::string_view name) const;
  // An operation whose one argument is the settings, handed over as a value.
  Result<nlohmann::ordered_json> Call(std::string_view name, const app::Config& settings) const;
  // An operation whose one argument is a text.
  Result<nlohmann::ordered_json> Call(std::string_view name, const std::string& text) const;

  static std::string notAvailable(std::string_view name);

 private:
  std::vector<app::Binding> bindings_;
};

}  // namespace quillot::cli
