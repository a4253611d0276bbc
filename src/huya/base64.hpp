// Base64 with the standard alphabet, always padded with "=".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillot::huya {

std::string Base64Encode(std::string_view bytes);

// QueryEscape(Base64Encode(bytes)) in one allocation, without the
// intermediate text: of the Base64 characters only "+", "/" and "=" need
// escaping, as %2B, %2F and %3D.
std::string Base64EncodeQueryEscaped(std::string_view bytes);

// Strict inverse of Base64Encode: the length must be a multiple of four and
// padding may only end the text. Anything else gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace quillot::huya
