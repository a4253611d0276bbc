/*
 * Tests the connection base info: trace ids, the fixed connection record template, the HTTP base
 * info text (record bytes, then Base64, then query escaping) and the WSS base info text. rawBytes
 * turns a generated text back into bytes. The random trace id is found by its fixed 37-character
 * shape and checked on its own, and the rest is compared with golden or record-built bytes. One
 * test draws from several threads at once to show ids stay well formed and distinct.
 */
#include "huya/baseinfo.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hex.hpp"
#include "huya/base64.hpp"
#include "huya/query_escape.hpp"
#include "huya/wss_command.hpp"

namespace quillot::huya {
namespace {

using testing::Normalized;
using testing::TextHex;
using testing::ToHex;

constexpr std::string_view kUA = "webh5&0.0.1&websocket&&diypc_52775";

// A trace id is 37 characters: 16 lower-case hex digits, a colon, the same 16 digits again, then
// ":0:0", so 16 + 1 + 16 + 4 = 37.
bool isTraceID(const std::string& t) {
  if (t.size() != 37 || t.substr(16, 1) != ":" || !t.ends_with(":0:0")) return false;
  if (t.substr(0, 16) != t.substr(17, 16)) return false;
  return t.substr(0, 16).find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Unescape and Base64-decode a base info text back to its bytes.
std::string rawBytes(const std::string& baseinfo) {
  // Each step falls back to an empty text after flagging its failure, so later checks fail on
  // content instead of throwing.
  const auto unescaped = QueryUnescape(baseinfo);
  EXPECT_TRUE(unescaped.has_value());
  const auto raw = Base64Decode(unescaped.value_or(""));
  EXPECT_TRUE(raw.has_value());
  return raw.value_or("");
}

TEST(LowerHex16, FixedWidthLowerCase) {
  EXPECT_EQ(lowerHex16(0), "0000000000000000");
  EXPECT_EQ(lowerHex16(UINT64_MAX), "ffffffffffffffff");
  EXPECT_EQ(lowerHex16(255), "00000000000000ff");
  EXPECT_EQ(lowerHex16(0x0123456789abcdefULL), "0123456789abcdef");
  EXPECT_EQ(lowerHex16(1ULL << 60), "1000000000000000");
}

TEST(TraceID, ShapeOfBothKinds) {
  for (int i = 0; i < 200; ++i) {
    const std::string a = NewTraceID();
    const std::string b = NewWSSCommandTrace();
    EXPECT_TRUE(isTraceID(a)) << a;
    EXPECT_TRUE(isTraceID(b)) << b;
  }
}

// Many threads draw at once; under the thread sanitizer this also shows the
// source shares no unguarded state. Every id is well formed and, with 64
// random bits each, none repeats.
TEST(TraceID, ConcurrentDraws) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Odd draws use NewTraceID and even ones NewWSSCommandTrace; the base info calls add load
        // on the same source, and a failed call pushes "error", which then fails the shape check
        // below.
        got[t].push_back(i % 2 ? NewTraceID() : NewWSSCommandTrace());
        auto info = GenerateHTTPBaseinfo(t, "g", "c=1");
        if (!info) got[t].push_back("error");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& v : got) {
    for (const auto& id : v) {
      EXPECT_TRUE(isTraceID(id)) << id;
      all.insert(id);
    }
  }
  // Every one of the 8 × 500 = 4000 ids must be distinct, since any repeat shrinks the set below
  // that count.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(WSConnectParaInfo, TemplateAndConstructor) {
  const auto& t = wsConnectParaInfoTemplate();
  EXPECT_EQ(t.UA, kUA);
  EXPECT_EQ(t.AppSrc, "HUYA&ZH&2052");
  EXPECT_EQ(t.TraceID, "");

  const auto info = NewWSConnectParaInfo(9, "gg", " b=1; b=2 ");
  EXPECT_EQ(info.UID, 9);
  EXPECT_EQ(info.GUID, "gg");
  EXPECT_EQ(info.Cookie, " b=1; b=2 ");  // not normalised
  EXPECT_TRUE(isTraceID(info.TraceID));
  EXPECT_TRUE(info.CustomHeaders.empty());
}

TEST(HTTPBaseinfo, AllElevenFieldsEvenWhenEmpty) {
  // With a zero UID and an empty GUID and cookie, all fields are still written; no raw "+", "/" or
  // "=" remains, so the Base64 text has been query-escaped.
  const auto text = GenerateHTTPBaseinfo(0, "", "");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find_first_of("+/="), std::string::npos);
  const std::string raw = rawBytes(*text);
  const std::string head = Normalized("0C 16 00 26 22 " + TextHex(kUA) + "36 0C " +
                                      TextHex("HUYA&ZH&2052") + "46 00 56 00 6C 76 00 86 00 96 25");
  // For n bytes, head has 3n − 1 characters, so head.size() / 3 + 1 is n; after those bytes come
  // the 37-character trace id and two closing bytes.
  ASSERT_EQ(raw.size(), head.size() / 3 + 1 + 37 + 2);
  EXPECT_EQ(ToHex(raw.substr(0, raw.size() - 39)), head);
  // The trace id sits just before the last two bytes, at the 39th byte from the end.
  EXPECT_TRUE(isTraceID(raw.substr(raw.size() - 39, 37)));
  EXPECT_EQ(ToHex(raw.substr(raw.size() - 2)), "A8 0C");  // empty map at tag 10

  // The trace id makes every call differ.
  EXPECT_NE(*GenerateHTTPBaseinfo(0, "", ""), *text);
}

TEST(HTTPBaseinfo, CookieCarriedByteForByte) {
  // The cookie holds surrounding spaces, non-ASCII text, a control byte and 0xFF; it must come
  // back byte for byte, not normalised.
  const std::string cookie = " a=1; 名=值 ;\x01\xff b= =c ";
  const auto text = GenerateHTTPBaseinfo(42, "g-1", cookie);
  ASSERT_TRUE(text.has_value());
  // Only letters, digits and % may appear, so every Base64 "+", "/" and "=" has been escaped.
  EXPECT_EQ(
      text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
      std::string::npos);
  const std::string raw = rawBytes(*text);
  taf::Reader r(raw);
  // Fields are read by tag straight from the raw bytes: 0 is the UID, 1 the GUID, 8 the cookie, 9
  // the trace id and 10 an empty header map.
  EXPECT_EQ(r.ReadInt64(0, taf::Field::kRequired, 0).value_or(-1), 42);
  EXPECT_EQ(r.ReadString(1, taf::Field::kRequired, "").value_or("?"), "g-1");
  EXPECT_EQ(r.ReadString(8, taf::Field::kRequired, "").value_or("?"), cookie);
  EXPECT_TRUE(isTraceID(r.ReadString(9, taf::Field::kRequired, "").value_or("")));
  const auto headers = r.ReadMapStringString(10, taf::Field::kRequired);
  ASSERT_TRUE(headers.has_value());
  EXPECT_TRUE(headers->empty());
}

// The generator writes straight from its arguments; its bytes must be those
// of the record NewWSConnectParaInfo makes, trace id aside.
TEST(HTTPBaseinfo, SameBytesAsTheRecord) {
  const std::string longCookie(300, 'c');  // takes the 4-byte text length
  for (const std::string& cookie : {std::string("a=1; b=2"), longCookie}) {
    const auto text = GenerateHTTPBaseinfo(-7'000'000'000, "guid-1", cookie);
    ASSERT_TRUE(text.has_value());
    std::string raw = rawBytes(*text);

    const WSConnectParaInfo info = NewWSConnectParaInfo(-7'000'000'000, "guid-1", cookie);
    taf::Writer w;
    ASSERT_TRUE(info.WriteTo(w));
    const std::string want(reinterpret_cast<const char*>(w.Bytes().data()), w.Len());
    ASSERT_EQ(raw.size(), want.size());
    // The record's own trace id locates the field; the generated bytes must hold a well-formed id
    // at that offset, and once the record's id is swapped in, the two byte strings must match
    // exactly.
    const auto at = want.find(info.TraceID);
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(isTraceID(raw.substr(at, 37)));
    raw.replace(at, 37, info.TraceID);
    EXPECT_EQ(ToHex(raw), ToHex(want));
  }
}

TEST(WSSBaseinfo, GoldenAndStable) {
  struct Case {
    std::int64_t uid;
    std::string guid, want;
  };
  const std::vector<Case> cases = {
      {1, "g",
       "AAEWAWcmIndlYmg1JjAuMC4xJndlYnNvY2tldCYmZGl5cGNfNTI3NzU2DEhVWUEmWkgmMjA1MkYAVgBsdgCGAJYA"},
      {1234567890123, "",
       "AwAAAR9x%2BwTLFgAmIndlYmg1JjAuMC4xJndlYnNvY2tldCYmZGl5cGNfNTI3NzU2DEhVWUEmWkgmMjA1MkYAVgBs"
       "dgCGAJYA"},
  };
  // Each case is generated twice with the same result, so this text carries no random trace id;
  // the second golden text's %2B shows that query escaping applies here too.
  for (const auto& c : cases) {
    EXPECT_EQ(GenerateWSSBaseinfo(c.uid, c.guid).value_or(""), c.want);
    EXPECT_EQ(GenerateWSSBaseinfo(c.uid, c.guid).value_or(""), c.want);
  }
}

}  // namespace
}  // namespace quillot::huya
