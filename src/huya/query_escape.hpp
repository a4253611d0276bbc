// Escaping of a URL query value: letters, digits and - _ . ~ stay, every
// other byte becomes "%" and two upper-case hexadecimal digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillot::huya {

std::string QueryEscape(std::string_view value);

// Reverses QueryEscape (and tolerates lower-case hex); "+" stays "+" since
// QueryEscape never produces it. A malformed "%" escape gives nullopt.
std::optional<std::string> QueryUnescape(std::string_view value);

}  // namespace quillot::huya
