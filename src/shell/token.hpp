// The bridge's access token: fresh per start, known only to the page it opens.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quillot::shell {

// 256 random bits from the system CSPRNG, as 64 lowercase hex digits.
Result<std::string> NewToken();

// Compares in time independent of where the texts differ.
bool TokenEquals(std::string_view given, std::string_view expected);

}  // namespace quillot::shell
