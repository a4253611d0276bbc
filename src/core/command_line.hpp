// Reading command-line options, the same way for the window's and the
// command line's: "--name value" and "--name=value" mean one thing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quillot {

struct OptionArg {
  std::string_view name;                        // "--port" of "--port=8080"
  std::optional<std::string_view> inlineValue;  // "8080"; none without "="
};

// Splits "--name=value" at its first "="; any other argument is all name.
OptionArg SplitOption(std::string_view arg);

// The value of the option at args[i]: its inline value, else the next
// argument (i then moves past it); nullopt when there is neither.
std::optional<std::string_view> TakeValue(std::span<const char* const> args, std::size_t& i,
                                          const OptionArg& option);

}  // namespace quillot
