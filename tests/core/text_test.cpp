/*
 * Checks the text helpers: three trimmers that each strip a different set of spaces from both
 * ends, Cat and Join building text from mixed strings and integers, markup escaping with quotes
 * escaped only on request, and ASCII-only case folding and comparison.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillot {
namespace {

// Each trimmer removes exactly its own set of spaces and nothing inside.
TEST(TrimTest, EachTrimsItsOwnSpaces) {
  struct Case {
    std::string_view in, ascii, blanks, unicode;
  };
  // TrimBlanks strips spaces and tabs but stops at \r. TrimASCIISpace also strips \r\n\v\f. Only
  // TrimUnicodeSpace strips U+3000, U+00A0, U+2003 and U+200A. A cut or stray UTF-8 byte, or an
  // overlong form of a space, is not white space, so trimming stops there.
  const Case cases[] = {
      {"", "", "", ""},
      {"  a b  ", "a b", "a b", "a b"},
      {"\t\r\n\v\f x \f\v\n\r\t", "x", "\r\n\v\f x \f\v\n\r", "x"},
      {"\u3000名称\u00a0", "\u3000名称\u00a0", "\u3000名称\u00a0", "名称"},
      {"\u2003 \u200a", "\u2003 \u200a", "\u2003 \u200a", ""},
      {" \xe3\x80", "\xe3\x80", "\xe3\x80", "\xe3\x80"},  // cut UTF-8 stays
      {"\x80 a", "\x80 a", "\x80 a", "\x80 a"},
      {"\u200b", "\u200b", "\u200b", "\u200b"},              // zero-width space is not white space
      {"\xc0\xa0x", "\xc0\xa0x", "\xc0\xa0x", "\xc0\xa0x"},  // a space in disguise stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(TrimASCIISpace(c.in), c.ascii);
    EXPECT_EQ(TrimBlanks(c.in), c.blanks);
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode);
  }
}

TEST(CatJoinTest, TextsAndIntegers) {
  // Signed, negative long long and unsigned arguments all format as plain decimals, so "-1" and
  // "0" simply run together.
  EXPECT_EQ(Cat("uid=", 42, " sid=", std::string("7"), std::string_view("/"), -1LL, 0u),
            "uid=42 sid=7/-10");
  EXPECT_EQ(Cat(), "");
  EXPECT_EQ(Join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(Join(std::vector<std::string>{"a"}, ", "), "a");
  EXPECT_EQ(Join(std::vector<std::string_view>{"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(Join(std::vector<int>{1, 2, 3}, "-"), "1-2-3");
}

TEST(MarkupTest, QuotesEscapedOnlyWhereAsked) {
  struct Case {
    const char* in;
    MarkupQuotes quotes;
    const char* want;
  };
  // An existing "&amp;" is escaped again to "&amp;amp;". With kEscape, double quotes become &quot;
  // and single quotes become &#39;.
  const Case cases[] = {
      {"a<b>&c", MarkupQuotes::kKeep, "a&lt;b&gt;&amp;c"},
      {R"(say "hi" it's)", MarkupQuotes::kKeep, R"(say "hi" it's)"},
      {R"(<a href="x">'y'</a>)", MarkupQuotes::kEscape,
       "&lt;a href=&quot;x&quot;&gt;&#39;y&#39;&lt;/a&gt;"},
      {"小黄鸭 &amp;", MarkupQuotes::kEscape, "小黄鸭 &amp;amp;"},
  };
  for (const auto& c : cases) {
    // Starting from "=" shows that the escaped text is appended, not assigned.
    std::string out = "=";
    AppendMarkupEscaped(out, c.in, c.quotes);
    EXPECT_EQ(out, std::string("=") + c.want) << c.in;
  }
}

}  // namespace
}  // namespace quillot

namespace quillot {
namespace {

TEST(NoCaseTest, ASCIILettersOnly) {
  EXPECT_EQ(ToLowerASCII("HTTPS://Ex.Org/ÄÖ"), "https://ex.org/ÄÖ");  // UTF-8 bytes kept
  // '@', '[', '`' and '{' are the bytes just outside A–Z and a–z, so none of them may change.
  EXPECT_EQ(ToLowerASCII("@[`{"), "@[`{");  // neighbours of the letter ranges
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Bearer", "bEARER", true},
      {"gzip", "GZIP", true},
      {"gzip", "gzi", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsNoCaseASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
  EXPECT_TRUE(StartsWithNoCaseASCII("HTTPS://x", "https://"));
  // A text shorter than the prefix does not match.
  EXPECT_FALSE(StartsWithNoCaseASCII("http", "https://"));
}

}  // namespace
}  // namespace quillot
