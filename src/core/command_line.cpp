/*
 * Parses options written as "--name=value" or as "--name value", and when the value comes from the
 * next argument it advances the caller's index past it.
 */
#include "core/command_line.hpp"

namespace quillot {

OptionArg SplitOption(std::string_view arg) {
  if (!arg.starts_with("--")) return {arg, std::nullopt};
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos) return {arg, std::nullopt};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

std::optional<std::string_view> TakeValue(std::span<const char* const> args, std::size_t& i,
                                          const OptionArg& option) {
  // An empty inline value ("--x=") still counts as given, so the next argument is not taken.
  if (option.inlineValue) return option.inlineValue;
  if (i + 1 >= args.size() || args[i + 1] == nullptr) return std::nullopt;
  return std::string_view(args[++i]);
}

}  // namespace quillot
