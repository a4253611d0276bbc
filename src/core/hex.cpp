/*
 * Converts between hexadecimal text and bytes or integers: digit lookup both ways, fixed-width
 * numbers, byte dumps with an optional separator, and parsing of unseparated digit pairs. Every
 * writer goes through HexDigit, which masks to the low four bits, and ParseHex relies on
 * HexDigitValue's -1 to reject a byte that is not a digit.
 */
#include "core/hex.hpp"

namespace quillot {

int HexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char HexDigit(unsigned v, HexCase letters) noexcept {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  return (letters == HexCase::kLower ? kLower : kUpper)[v & 0xF];
}

void PutHex(std::uint64_t v, std::size_t width, char* out, HexCase letters) noexcept {
  // Fills from the last digit back, shifting v four bits each time, so HexNumber(0x1A2, 4) gives
  // "01a2" and bits above 4*width are dropped.
  for (std::size_t i = width; i-- > 0;) {
    out[i] = HexDigit(static_cast<unsigned>(v & 0xF), letters);
    v >>= 4;
  }
}

std::string HexNumber(std::uint64_t v, std::size_t width, HexCase letters) {
  std::string out(width, '0');
  PutHex(v, width, out.data(), letters);
  return out;
}

std::string HexBytes(std::span<const std::uint8_t> bytes, std::string_view sep, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * (2 + sep.size()));
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.append(sep);
    out.push_back(HexDigit(b >> 4, letters));
    out.push_back(HexDigit(b, letters));
  }
  return out;
}

std::string HexBytes(std::string_view bytes, std::string_view sep, HexCase letters) {
  // Reads the chars as unsigned bytes, so 0xFF prints as "ff" with no sign extension.
  return HexBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), sep,
                  letters);
}

std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace quillot
