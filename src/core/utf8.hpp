// The one UTF-8 decoder: well-formed sequences only, so that no overlong form
// (C0 9B is an escape in disguise), surrogate or value past U+10FFFF passes.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillot {

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // bytes of the sequence, 1 to 4
};

// The sequence starting at s[i] (i < s.size()); nullopt when the bytes there
// do not start a well-formed one.
std::optional<CodePoint> DecodeUTF8(std::string_view s, std::size_t i);

}  // namespace quillot
