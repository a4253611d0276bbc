/*
 * Percent-encodes and decodes bytes for URLs, with a compile-time table of the unreserved bytes
 * that encoding leaves alone. Decoding checks each escape with HexDigitValue and can refuse NUL,
 * and encoding writes upper-case digits through HexDigit.
 */
#include "core/percent.hpp"

#include <array>

#include "core/hex.hpp"

namespace quillot {
namespace {

constexpr std::array<bool, 256> makeUnreserved() {
  std::array<bool, 256> keep{};
  for (int c = 0; c < 256; ++c) {
    keep[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '~';
  }
  return keep;
}

constexpr auto kUnreserved = makeUnreserved();

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, PercentNul nul) {
  const bool refuseNul = nul == PercentNul::kRefuse;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (refuseNul && text[i] == '\0') return std::nullopt;
      out.push_back(text[i]);
      continue;
    }
    // Two bytes must follow the '%', so "%4" or a trailing '%' fails instead of being copied.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigitValue(text[i + 1]), lo = HexDigitValue(text[i + 2]);
    // hi and lo both zero is "%00", the coded NUL.
    if (hi < 0 || lo < 0 || (refuseNul && hi == 0 && lo == 0)) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  // Two passes (size, then fill) keep the hot path free of reallocation.
  std::size_t size = text.size();
  for (char ch : text) {
    if (!kUnreserved[static_cast<unsigned char>(ch)]) size += 2;
  }
  // With nothing to escape, the text comes back as a plain copy; otherwise "a b" counts 3 + 2 = 5
  // bytes and becomes "a%20b".
  if (size == text.size()) return std::string(text);
  std::string out(size, '\0');
  char* o = out.data();
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kUnreserved[c]) {
      *o++ = ch;
    } else {
      *o++ = '%';
      *o++ = HexDigit(c >> 4, HexCase::kUpper);
      *o++ = HexDigit(c, HexCase::kUpper);
    }
  }
  return out;
}

}  // namespace quillot
