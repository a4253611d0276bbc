// The header parsers behind the bridge's checks, on the forms a browser or a
// hostile client may send.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/request_checks.hpp"
#include "shell/token.hpp"

namespace quillot::shell {
namespace {

// gzip must be a whole coding name, in any case, with optional spaces around ';'; a q of zero,
// however many zero digits it has, refuses it while q=0.001 still accepts it, and the wildcard
// alone does not count.
TEST(RequestChecksTest, AcceptEncoding) {
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"deflate, gzip ; q=0.001", true},
      {"", false},
      {"br", false},
      {"x-gzipped", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

// The scheme is matched in any case and must be followed by a space; spaces around the token are
// trimmed, and an empty token gives nothing.
TEST(RequestChecksTest, BearerToken) {
  struct Case {
    const char* header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},     {"bearer   abc  ", "abc"},   {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt}, {"Basic abc", std::nullopt}, {"Bearerabc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto token = BearerToken(c.header);
    // The returned token is copied into a std::string so it can be compared with the expected
    // optional.
    EXPECT_EQ(token ? std::optional<std::string>(std::string(*token)) : std::nullopt, c.token)
        << c.header;
  }
}

// The first of repeated names wins, names must match whole, a bare name gives an empty value, and
// a bad escape fails the whole lookup instead of returning the raw text.
TEST(RequestChecksTest, QueryParam) {
  EXPECT_EQ(QueryParam("/api/events?token=ab%41", "token"), "abA");
  EXPECT_EQ(QueryParam("/api/events?x=1&token=t&token=u", "token"), "t");
  EXPECT_EQ(QueryParam("/api/events?xtoken=1", "token"), std::nullopt);
  EXPECT_EQ(QueryParam("/api/events?token", "token"), "");
  EXPECT_EQ(QueryParam("/api/events", "token"), std::nullopt);
  EXPECT_EQ(QueryParam("/api/events?token=%zz", "token"), std::nullopt);
}

// Hex digits of either case decode, including multi-byte UTF-8; a cut-off escape or an encoded NUL
// gives nothing. Encoded dots decode to "..", so path checks must run on the decoded form.
TEST(RequestChecksTest, PercentDecode) {
  EXPECT_EQ(PercentDecode("/a%20b/%E4%B8%AD"), "/a b/中");
  EXPECT_EQ(PercentDecode("/%2e%2E"), "/..");
  EXPECT_EQ(PercentDecode("/a%"), std::nullopt);
  EXPECT_EQ(PercentDecode("/a%4"), std::nullopt);
  EXPECT_EQ(PercentDecode("/a%00"), std::nullopt);
}

TEST(RequestChecksTest, HostAndOrigin) {
  EXPECT_TRUE(HostAllowed("127.0.0.1:8080", 8080));
  EXPECT_TRUE(HostAllowed("LOCALHOST:8080", 8080));
  EXPECT_FALSE(HostAllowed("127.0.0.1", 8080));
  EXPECT_FALSE(HostAllowed("127.0.0.1:80800", 8080));
  EXPECT_FALSE(HostAllowed("127.0.0.1.evil.example:8080", 8080));
  EXPECT_FALSE(HostAllowed("[::1]:8080", 8080));

  EXPECT_TRUE(OriginAllowed(std::nullopt, 8080));
  EXPECT_TRUE(OriginAllowed("http://localhost:8080", 8080));
  EXPECT_FALSE(OriginAllowed("", 8080));
  EXPECT_FALSE(OriginAllowed("http://127.0.0.1:8081", 8080));
  EXPECT_FALSE(OriginAllowed("http://127.0.0.1:8080/", 8080));
}

// Tokens are 64 lowercase hex characters and differ between calls; TokenEquals refuses a length
// mismatch either way and even two empty strings.
TEST(TokenTest, IsLongRandomAndComparedExactly) {
  auto a = NewToken();
  auto b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);

  EXPECT_TRUE(TokenEquals(*a, *a));
  EXPECT_FALSE(TokenEquals(*a, *b));
  EXPECT_FALSE(TokenEquals(a->substr(0, 63), *a));
  EXPECT_FALSE(TokenEquals(*a + "0", *a));
  EXPECT_FALSE(TokenEquals("", ""));
}

}  // namespace
}  // namespace quillot::shell
