/*
 * Thin wrappers over the core percent coding. Decoding passes PercentNul::kAllow, so an escaped
 * NUL byte is accepted.
 */
#include "huya/query_escape.hpp"

#include "core/percent.hpp"

namespace quillot::huya {

std::string QueryEscape(std::string_view value) {
  return PercentEncode(value);
}

std::optional<std::string> QueryUnescape(std::string_view value) {
  return PercentDecode(value, PercentNul::kAllow);
}

}  // namespace quillot::huya
