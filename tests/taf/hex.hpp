// Hex text <-> bytes for golden vectors written the way they are read aloud:
// "0A 00 05 0B".
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/hex.hpp"
#include "taf/type.hpp"

namespace quillot::taf::testing {

inline ByteBuffer Unhex(std::string_view text) {
  ByteBuffer out;
  int high = -1;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    const int v = HexDigitValue(c);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string Hex(ByteView bytes) {
  return HexBytes(bytes, " ", HexCase::kUpper);
}

}  // namespace quillot::taf::testing
