#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillot {
namespace {

// Well-formed sequences of every length decode; every way of being malformed
// is refused, the disguised forms of short code points above all.
TEST(DecodeUTF8Test, WellFormedOnly) {
  struct Case {
    std::string_view in;
    char32_t value;
    std::size_t length;  // 0: refused
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\x7f", 0x7F, 1},
      {"\u00e9x", 0xE9, 2},
      {"\u540d", 0x540D, 3},
      {"\U0001f986", 0x1F986, 4},
      {"\U0010ffff", 0x10FFFF, 4},
      {"\xc0\x9b", 0, 0},          // overlong ESC
      {"\xc1\xbf", 0, 0},          // overlong DEL
      {"\xe0\x80\xa0", 0, 0},      // overlong space
      {"\xf0\x80\x80\xa0", 0, 0},  // overlong space
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xf8\x88\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},          // continuation byte first
      {"\xe5\x90", 0, 0},      // cut short
      {"\xe5\x41\x8d", 0, 0},  // not a continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const auto cp = DecodeUTF8(c.in, 0);
    if (c.length == 0) {
      EXPECT_FALSE(cp);
    } else {
      ASSERT_TRUE(cp);
      EXPECT_EQ(cp->value, c.value);
      EXPECT_EQ(cp->length, c.length);
    }
  }
  // Decoding starts where it is asked to.
  const auto second = DecodeUTF8("a\u00e9", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value, 0xE9u);
}

}  // namespace
}  // namespace quillot
