/*
 * Checks percent-decoding, which refuses any '%' not followed by two hex digits and can refuse NUL
 * bytes, and percent-encoding, which leaves only letters, digits and -_.~ unescaped.
 */
#include "core/percent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillot {
namespace {

using namespace std::string_literals;

TEST(PercentTest, Decode) {
  struct Case {
    std::string in;
    std::optional<std::string> allow, refuse;
  };
  // "%%41" fails because the first '%' is followed by "%4", not two hex digits. kRefuse rejects a
  // NUL whether it came escaped or raw.
  const Case cases[] = {
      {"/a%20b/%E4%B8%AD", "/a b/中", "/a b/中"},
      {"%2e%2E+", "..+", "..+"},  // either case; '+' is not a space
      {"", "", ""},
      {"%", std::nullopt, std::nullopt},
      {"a%4", std::nullopt, std::nullopt},
      {"%4g", std::nullopt, std::nullopt},
      {"%%41", std::nullopt, std::nullopt},
      {"a%00b", "a\0b"s, std::nullopt},
      {"a\0b"s, "a\0b"s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in), c.allow);
    EXPECT_EQ(PercentDecode(c.in, PercentNul::kRefuse), c.refuse);
  }
}

TEST(PercentTest, EncodeKeepsUnreservedOnlyAndRoundTrips) {
  EXPECT_EQ(PercentEncode("Az09-_.~"), "Az09-_.~");
  EXPECT_EQ(PercentEncode("a b+/=中"), "a%20b%2B%2F%3D%E4%B8%AD");
  EXPECT_EQ(PercentEncode("\0\xff"s), "%00%FF");
  // All 256 byte values must survive encoding and decoding unchanged.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(PercentDecode(PercentEncode(all)), all);
}

}  // namespace
}  // namespace quillot
