/*
 * Checks the hex helpers: fixed-width number text, byte text with an optional separator and letter
 * case, and parsing hex back into bytes, which gives no value for malformed input.
 */
#include "core/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quillot {
namespace {

TEST(HexTest, FixedWidthNumbers) {
  EXPECT_EQ(HexNumber(0, 16), "0000000000000000");
  EXPECT_EQ(HexNumber(UINT64_MAX, 16), "ffffffffffffffff");
  EXPECT_EQ(HexNumber(255, 16), "00000000000000ff");
  EXPECT_EQ(HexNumber(0x0123456789abcdefULL, 16), "0123456789abcdef");
  EXPECT_EQ(HexNumber(1ULL << 60, 16), "1000000000000000");
  EXPECT_EQ(HexNumber(0x1ab, 2), "ab");  // only the low digits
  EXPECT_EQ(HexNumber(0xab, 2, HexCase::kUpper), "AB");
}

TEST(HexTest, BytesRoundTrip) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0a, 0xff, 0x7f};
  EXPECT_EQ(HexBytes(bytes), "000aff7f");
  EXPECT_EQ(HexBytes(bytes, " ", HexCase::kUpper), "00 0A FF 7F");
  // The separator goes only between bytes, never after the last one.
  EXPECT_EQ(HexBytes(std::string_view("\x01\xfe", 2), ":"), "01:fe");
  EXPECT_EQ(ParseHex("000aFF7f"), bytes);
  EXPECT_EQ(ParseHex(""), std::vector<std::uint8_t>{});
}

TEST(HexTest, ParseRefusesOddCountAndNonDigits) {
  // Parsing is strict: spaces, a 0x prefix, a trailing newline or an odd digit count all give no
  // value.
  for (std::string_view bad : {"0", "abc", "0g", "g0", " 00", "0x00", "00\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseHex(bad), std::nullopt);
  }
  // Each probe is the ASCII character just outside a digit or letter range ('/' before '0', ':'
  // after '9', '@' before 'A', 'G' after 'F', '`' before 'a'), so the range edges are tested.
  EXPECT_EQ(HexDigitValue('/'), -1);
  EXPECT_EQ(HexDigitValue(':'), -1);
  EXPECT_EQ(HexDigitValue('@'), -1);
  EXPECT_EQ(HexDigitValue('G'), -1);
  EXPECT_EQ(HexDigitValue('`'), -1);
  EXPECT_EQ(HexDigitValue('F'), 15);
}

}  // namespace
}  // namespace quillot
