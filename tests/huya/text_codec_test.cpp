/*
 * Tests the text codecs used for base info: padded Base64 with the standard alphabet, query
 * escaping and unescaping, and the fused Base64-plus-escape encoder, which must match the two
 * separate steps.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "huya/base64.hpp"
#include "huya/query_escape.hpp"

namespace quillot::huya {
namespace {

TEST(Base64, StandardAlphabetPadded) {
  struct Case {
    std::string in, out;
  };
  // Each case is checked in both directions; the last two show the "+" and "/" letters and the
  // single padding "=" for two input bytes.
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.out);
    EXPECT_EQ(Base64Decode(c.out), c.in) << c.out;
  }
}

TEST(Base64, DecodeRejectsMalformed) {
  // Decoding refuses a wrong amount of padding, data after padding, a character outside the
  // alphabet, and "=" anywhere but at the end.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9*", "=AAA", "AA=A"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(QueryEscape, KeepsUnreservedEscapesEveryOtherByteUpperHex) {
  // Only letters, digits and "-_.~" pass through; every other byte, space included, becomes % and
  // two upper-case hex digits.
  EXPECT_EQ(QueryEscape("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(QueryEscape("a+b/c=="), "a%2Bb%2Fc%3D%3D");
  EXPECT_EQ(QueryEscape(" &?%"), "%20%26%3F%25");
  EXPECT_EQ(QueryEscape("\xe6\x88\x90"), "%E6%88%90");
  EXPECT_EQ(QueryEscape(std::string("\0", 1)), "%00");
}

TEST(QueryEscape, UnescapeInverts) {
  // All 256 byte values survive escape then unescape; unescape also accepts lower-case hex, and
  // rejects a % not followed by two hex digits.
  const std::string all = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  EXPECT_EQ(QueryUnescape(QueryEscape(all)), all);
  EXPECT_EQ(QueryUnescape("%2b"), "+");
  for (const char* bad : {"%", "%2", "%G0", "ab%z1"}) {
    EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;
  }
}

// The fused form must equal the two steps it replaces for every length (all
// three padding cases) and for inputs rich in "+" and "/".
TEST(Base64EncodeQueryEscaped, EqualsEscapedBase64) {
  std::mt19937 rng(7);
  std::vector<std::string> inputs;
  // Random inputs of every length from 0 to 199 cover each remainder of the length modulo 3.
  for (std::size_t n = 0; n < 200; ++n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    inputs.push_back(s);
  }
  // Run lengths of 1 to 9 also vary the padding of these runs.
  for (std::size_t n = 1; n < 10; ++n) {
    inputs.push_back(std::string(n, '\xff'));  // "////..."
    std::string plus;
    for (std::size_t i = 0; i < n; ++i) plus += "\xfb\xef\xbe";  // "++++..."
    inputs.push_back(plus);
  }
  for (const auto& in : inputs) {
    EXPECT_EQ(Base64EncodeQueryEscaped(in), QueryEscape(Base64Encode(in))) << in.size() << " bytes";
  }
  // Four input bytes leave two padding characters, both escaped as %3D.
  EXPECT_EQ(Base64EncodeQueryEscaped(std::string("\xfb\xff\xbf\xff", 4)), "%2B%2F%2B%2F%2Fw%3D%3D");
}

}  // namespace
}  // namespace quillot::huya
