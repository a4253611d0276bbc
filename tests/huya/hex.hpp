// Hex helpers for golden byte vectors: "0A 00 05 0B" <-> bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hex.hpp"

namespace quillot::huya::testing {

inline std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : hex) {
    const int v = HexDigitValue(c);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

// Text bytes as hex, for splicing readable strings into a vector.
inline std::string TextHex(std::string_view text) {
  return text.empty() ? std::string() : HexBytes(text, " ", HexCase::kUpper) + " ";
}

template <class Bytes>
std::string ToHex(const Bytes& bytes) {
  return HexBytes(
      std::span(reinterpret_cast<const std::uint8_t*>(std::data(bytes)), std::size(bytes)), " ",
      HexCase::kUpper);
}

inline std::string Normalized(std::string_view hex) {
  return ToHex(FromHex(hex));
}

}  // namespace quillot::huya::testing
