/*
 * Tests the cookie helpers against tables of cases: splitting text into name and value pairs,
 * normalising to one pair per name, looking up a value by name, and finding a user id among
 * several cookie names.
 */
#include "huya/cookie.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillot::huya {
namespace {

TEST(CookiePairs, SkipsUnusablePiecesAndKeepsOrderAndDuplicates) {
  struct Case {
    std::string cookie;
    std::vector<CookiePair> want;
  };
  // Pieces are split on ";" only. Names and values are trimmed of spaces and tabs, and a piece
  // with no "=" or an empty name is dropped. The value runs from the first "=", so later ones stay
  // in it. Repeated names keep their own places.
  const std::vector<Case> cases = {
      {"", {}},
      {" ; novalue ; =orphan ;;", {}},
      {" a = x=y= ", {{"a", "x=y="}}},
      {"a=1; b=2; a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"empty=;\tk\t=\tv\t", {{"empty", ""}, {"k", "v"}}},
      {"a=1,b=2", {{"a", "1,b=2"}}},  // only ";" separates
      {"x=1;", {{"x", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CookiePairs(c.cookie), c.want) << c.cookie;
  }
}

TEST(NormalizeCookie, FirstPlaceLastValue) {
  struct Case {
    std::string cookie, want;
  };
  // A repeated name stays where it first appeared but takes its last value, so "z=1;y=2;z=" gives
  // "z=; y=2"; pairs are joined with "; ".
  const std::vector<Case> cases = {
      {"a=1; b=2; a=3", "a=3; b=2"},
      {"; junk ;=v;", ""},
      {"  k = v=w ;other=", "k=v=w; other="},
      {"z=1;y=2;z=", "z=; y=2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeCookie(c.cookie), c.want) << c.cookie;
  }
}

TEST(CookieValue, LastExactMatch) {
  // Names match exactly and with case, a prefix does not match, the last match wins, and an empty
  // value reads the same as a missing name.
  const std::string cookie = "guid=first; GUID=upper; guid=second; guidx=no";
  EXPECT_EQ(CookieValue(cookie, "guid"), "second");
  EXPECT_EQ(CookieValue(cookie, "GUID"), "upper");
  EXPECT_EQ(CookieValue(cookie, "gui"), "");
  EXPECT_EQ(CookieValue(cookie, "missing"), "");
  EXPECT_EQ(CookieValue("e=", "e"), "");
}

TEST(ResolveUID, TriesNamesInOrderAndNeedsAPositiveDecimal) {
  struct Case {
    std::string cookie;
    std::int64_t want;
  };
  // Names are tried in the order yyuid, udb_uid, uid. For each, the last value must parse as a
  // positive decimal within int64, and a leading + is accepted. Surrounding spaces do not stop a
  // value from parsing, but quotes do. A zero, negative, malformed or out-of-range value moves on
  // to the next name, and no usable value gives 0.
  const std::vector<Case> cases = {
      {"yyuid=0; udb_uid=7", 7},
      {"yyuid=-5; udb_uid=9", 9},
      {"yyuid=12abc; uid=3", 3},
      {"uid=42", 42},
      {"YYUID=5", 0},
      {"YYUID=5; uid=8", 8},
      {"yyuid= 77 ", 77},
      {"yyuid=\"77\"", 0},
      {"yyuid=+0012", 12},
      {"yyuid=9223372036854775807", 9223372036854775807},
      {"yyuid=9223372036854775808; uid=1", 1},  // out of range
      {"yyuid=-9223372036854775808; uid=2", 2},
      {"yyuid=+; udb_uid=-; uid=", 0},
      {"udb_uid=4; yyuid=6", 6},  // name order wins over string order
      {"yyuid=1; yyuid=x", 0},    // the last value counts and does not parse
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveUID(c.cookie), c.want) << c.cookie;
  }
}

}  // namespace
}  // namespace quillot::huya
