// Base64 with the standard alphabet, always padded with "=".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillot::huya {

std::string Base64Encode(std::string_view bytes);

// Strict inverse of Base64Encode: the length must be a multiple of four and
// padding may only end the text. Anything else gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quillot::huya
