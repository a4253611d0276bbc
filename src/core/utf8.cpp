/*
 * Decodes one well-formed UTF-8 sequence: the lead byte sets its length, each continuation byte
 * adds six bits, and kMin rejects overlong forms.
 */
#include "core/utf8.hpp"

namespace quillot {

std::optional<CodePoint> DecodeUTF8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return CodePoint{b0, 1};
  const std::size_t n = b0 >= 0xF8 ? 0 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  // 0x7F >> n keeps the lead byte's payload bits: 5 for n=2, 4 for n=3, 3 for n=4.
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return CodePoint{cp, n};
}

}  // namespace quillot
