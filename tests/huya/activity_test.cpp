/*
 * Tests the activity request and response records. Requests are checked against golden bytes and
 * round trips. Responses are written by the test-side service writer and read back by the client's
 * readers. The computed helpers (available score, price, estimated stock left, exchange success)
 * are traced through tables of cases. The local encode and decode helpers flag a write or read
 * error as a failure but still return what was produced, so the comparison after them still runs
 * and reports. Response records write no client bytes, so serviceBytes is how their wire form is
 * built here.
 */
#include "huya/activity.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/activity_json.hpp"
#include "hex.hpp"
#include "huya/constants.hpp"
#include "huya/cookie.hpp"
#include "support/response_writer.hpp"
#include "wup/wup.hpp"

namespace quillot::huya {
namespace {

using testing::FromHex;
using testing::Normalized;
using testing::TextHex;
using testing::ToHex;

// Writes a record and returns its bytes as spaced upper-case hex, the form the golden strings take
// after Normalized; on a write error it records a failure and still returns whatever bytes the
// writer holds.
std::string encode(const taf::Marshaler& m) {
  taf::Writer w;
  auto s = m.WriteTo(w);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return ToHex(w.Bytes());
}

// Reads a default-constructed T from the bytes; a read error is flagged, but the partly filled
// record is still returned so the caller's checks can show how far the read got.
template <class T>
T decode(const std::vector<std::uint8_t>& bytes) {
  T out;
  taf::Reader r(bytes);
  auto s = out.ReadFrom(r);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return out;
}

// Service-side bytes of a response record, as the simulated service sends them.
template <class T>
std::vector<std::uint8_t> serviceBytes(const T& v) {
  taf::Writer w;
  EXPECT_TRUE(WriteResponseFields(w, v).has_value());
  // Copies the writer's bytes into a plain vector, the same type FromHex gives, so both can feed
  // decode.
  auto b = w.Bytes();
  return {b.begin(), b.end()};
}

// Expected bytes of the identity that NewActivityUserID(5, " b=2; a=1; b=3 ", "web&1.0&huya")
// builds; readable texts are spliced in with TextHex, whose trailing space keeps the next hex byte
// separate.
const std::string kUserHex = "00 05 16 00 26 00 36 0C " + TextHex("web&1.0&huya") + "46 08 " +
                             TextHex("b=3; a=1") + "5C 66 00";

TEST(ActivityRequests, GoldenBytes) {
  // The input repeats b and has stray spaces; the identity stores it normalised, so b keeps its
  // first place but takes its last value 3.
  const ActivityUserID user = NewActivityUserID(5, " b=2; a=1; b=3 ", "web&1.0&huya");
  EXPECT_EQ(user.Cookie, "b=3; a=1");
  EXPECT_EQ(encode(user), Normalized(kUserHex));

  GetUserScoreReq score;
  score.User = user;
  score.SID = 1234;
  // The request's expected bytes are kUserHex enclosed by one leading and one trailing byte,
  // followed by the SID field for 1234.
  EXPECT_EQ(encode(score), Normalized("0A " + kUserHex + " 0B 11 04 D2"));

  // The other two activity requests share the layout.
  GetUserPrizeRecordsReq records;
  records.User = user;
  records.SID = 1234;
  // Both requests hold the same User and SID, so equal bytes show their layouts match field for
  // field.
  EXPECT_EQ(encode(records), encode(score));

  ScoreExchangePrizeReq exchange;
  exchange.User = user;
  exchange.SID = 7;
  exchange.PID = 300;
  // The trailing bytes come from the exchange request's other fields at their defaults; the last
  // pair matches what the next test shows for an IsRole of 0.
  EXPECT_EQ(encode(exchange),
            Normalized("0A " + kUserHex + " 0B 10 07 21 01 2C 36 00 48 0C 56 00 60 01"));
}

TEST(ActivityRequests, ExchangeNeverCarriesIsRoleZero) {
  struct Case {
    std::int32_t isRole;
    std::string tail;
    std::int32_t after;
  };
  // Each case gives IsRole before encoding, the hex the encoding must end with, and the value
  // IsRole holds afterwards: 0 goes out as 1 and the record itself then holds 1, while 5 and -1
  // are written unchanged.
  for (const Case& c : std::vector<Case>{{0, "60 01", 1}, {5, "60 05", 5}, {-1, "60 FF", -1}}) {
    ScoreExchangePrizeReq req;
    req.IsRole = c.isRole;
    const std::string hex = encode(req);
    EXPECT_TRUE(hex.ends_with(c.tail)) << hex;
    EXPECT_EQ(req.IsRole, c.after);
  }
}

// The identity carries the normalised cookie; text already in that form is
// taken as it is, so every other text must still come out normalised.
TEST(ActivityRequests, UserCookieIsAlwaysTheNormalisedCookie) {
  std::vector<std::string> cookies = {
      "",          "a=1",       "a=1; b=2",   "a=; b==", "a b=c d", "a=1; b=2; a=3", "a=1;b=2",
      "a=1;  b=2", "a=1; b=2;", " a=1",       "a=1 ",    "a =1",    "a= 1",          "a=1\t; b=2",
      "=1",        "a",         "a=1; ; b=2", "a=1; =2", "k=v=w",   "名=值; x=\x01"};
  // Every text of up to six characters over the characters that matter.
  constexpr std::string_view kChars = "ab=; \t";
  // Builds every string of length 1 to 6 over kChars level by level: each pass appends each of the
  // six characters to every string of the previous length, so 6 + 36 + 216 + 1296 + 7776 + 46656 =
  // 55986 strings are added.
  std::vector<std::string> shorter = {""};
  for (int len = 1; len <= 6; ++len) {
    std::vector<std::string> longer;
    for (const auto& s : shorter) {
      for (char ch : kChars) longer.push_back(s + ch);
    }
    cookies.insert(cookies.end(), longer.begin(), longer.end());
    shorter = std::move(longer);
  }
  // Long cookies, with and without a repeated name far from its first place.
  for (int pairs : {30, 64, 65, 100}) {
    std::string many;
    // Joins pairs as k0=v; k1=v; …, the ternary leaving the separator off the first pair; the
    // counts include the adjacent 64 and 65, and the k3=again variant repeats a name far from its
    // first place.
    for (int i = 0; i < pairs; ++i) many += (i ? "; k" : "k") + std::to_string(i) + "=v";
    cookies.push_back(many);
    cookies.push_back(many + "; k3=again");
  }
  for (const auto& c : cookies) {
    // For every input, the identity's cookie must equal NormalizeCookie of the same text; the
    // brackets in the failure message make leading and trailing spaces visible.
    EXPECT_EQ(NewActivityUserID(1, c, "ua").Cookie, NormalizeCookie(c)) << "[" << c << "]";
  }
}

TEST(ActivityRequests, RoundTrip) {
  // A UID below the 32-bit range and a TokenType above 65535 show whether those fields keep their
  // full width through the round trip.
  ActivityUserID user = NewActivityUserID(-9'000'000'000, "k=v", "ua");
  user.GUID = "guid";
  user.Token = "tok";
  user.TokenType = 70000;
  user.DeviceInfo = "dev";

  GetActPrizeListReq list;
  list.User = user;
  list.SID = -3;
  // Encoding the decoded record again must give the same bytes, which covers every field at once;
  // the separate checks then pin the values that matter most.
  const auto back = decode<GetActPrizeListReq>(FromHex(encode(list)));
  EXPECT_EQ(encode(back), encode(list));
  EXPECT_EQ(back.User.UID, -9'000'000'000);
  EXPECT_EQ(back.User.Cookie, "k=v");
  EXPECT_EQ(back.User.TokenType, 70000);
  EXPECT_EQ(back.SID, -3);

  ScoreExchangePrizeReq ex;
  ex.User = user;
  ex.SID = 1;
  ex.PID = 2;
  ex.IP = "ip";
  // One map value is empty, so an empty text inside a map must survive as well.
  ex.ClientEnv = {{"a", "1"}, {"b", ""}};
  ex.Source = "src";
  ex.IsRole = 9;
  const auto exBack = decode<ScoreExchangePrizeReq>(FromHex(encode(ex)));
  EXPECT_EQ(encode(exBack), encode(ex));
  EXPECT_EQ(exBack.ClientEnv, ex.ClientEnv);
  EXPECT_EQ(exBack.IsRole, 9);
}

// Every score field gets its own value; NewGainScore lies beyond 32 bits and GainScore is
// negative, so a lost width or sign would change the comparison.
GetUserScoreResp fullScore() {
  GetUserScoreResp v;
  v.Status = 200;
  v.Msg = "ok";
  v.GainScore = -1;
  v.UsedScore = 40000;
  v.NewGainScore = 5'000'000'000;
  v.NewUsedScore = 3;
  v.Score = 4;
  v.IsOpenExchangeTip = 1;
  return v;
}

// Every prize field gets a non-default value; the ID comes from the caller so entries in a list
// can be told apart.
PrizeInfo fullPrize(std::int64_t id) {
  PrizeInfo p;
  p.ID = id;
  p.SID = 2;
  p.Name = "奖品";
  p.Score = 3;
  p.Type = 4;
  p.Image = "img";
  p.Sort = 6;
  p.Frequency = 7;
  p.FrequencyLimit = 8;
  p.CreateTime = 1'700'000'000'000;
  p.Num = 10;
  p.Status = 11;
  p.Percent = "12%";
  p.NewScore = 13;
  p.Tags = "t";
  p.LeftNum = 15;
  p.IsShowNum = 16;
  return p;
}

// Every record field gets its own non-zero value, so a field read into the wrong place changes the
// JSON comparison.
UserPrizeInfo fullRecord() {
  UserPrizeInfo u;
  u.ID = 1;
  u.Name = "n";
  u.Score = 2;
  u.CreateTime = 3;
  u.Status = 4;
  u.Type = 5;
  u.IsReal = 6;
  u.NewScore = 7;
  u.Account = "acc";
  u.Code = "code";
  u.CommonPrizeType = 10;
  return u;
}

// Both nested records are filled, including a map under ActPreCondition, so reads of nested
// records and maps are covered.
ScoreExchangePrizeResp fullExchange() {
  ScoreExchangePrizeResp e;
  e.Status = 200;
  e.Msg = "兑换成功";
  e.OrderID = "o-1";
  e.ExchangeInfo.PID = 9;
  e.ExchangeInfo.ExchangeScore = 300;
  e.ExchangeInfo.Desc = "d";
  e.ActPreCondition.ConditionType = 2;
  e.ActPreCondition.ConditionParams = {{"k", "v"}};
  e.ActPreCondition.Tip = "tip";
  e.ActPreCondition.JumpURL = "https://x/";
  e.ActPreCondition.ButtonDesc = "go";
  return e;
}

// Every field survives the service's write and the client's read; the JSON
// form covers every field, so equal JSON means equal records.
TEST(ActivityResponses, RoundTripEveryField) {
  using nlohmann::ordered_json;
  {
    // Written by the service-side writer and read by the client; comparing the ordered JSON forms
    // compares every field in one step.
    const auto v = fullScore();
    EXPECT_EQ(ordered_json(decode<GetUserScoreResp>(serviceBytes(v))), ordered_json(v));
  }
  {
    GetActPrizeListResp v;
    v.Status = 1;
    v.Msg = "m";
    v.Prizes = {fullPrize(1), fullPrize(2)};
    v.ModuleID = 3;
    PrizeTag tag;
    tag.ID = 4;
    tag.Name = "hot";
    tag.Weight = 5;
    v.Tags = {tag};
    const auto back = decode<GetActPrizeListResp>(serviceBytes(v));
    EXPECT_EQ(ordered_json(back), ordered_json(v));
    ASSERT_EQ(back.Prizes.size(), 2u);
    // The second prize still carries ID 2, so the list keeps its order.
    EXPECT_EQ(back.Prizes[1].ID, 2);
  }
  {
    GetUserPrizeRecordsResp v;
    v.Status = 200;
    v.Records = {fullRecord(), fullRecord()};
    EXPECT_EQ(ordered_json(decode<GetUserPrizeRecordsResp>(serviceBytes(v))), ordered_json(v));
  }
  {
    const auto v = fullExchange();
    EXPECT_EQ(ordered_json(decode<ScoreExchangePrizeResp>(serviceBytes(v))), ordered_json(v));
  }
}

// The way the transports meet the records: a response stored in a packet by
// the service and read back under the response key.
TEST(ActivityResponses, ThroughThePacketEnvelope) {
  const auto v = fullExchange();
  // Builds the packet the way the service would: the record is stored under kResponseKey through
  // the test ResponseWriter, then the whole request is encoded.
  wup::Request out =
      wup::NewRequest(std::string(kActivityServant), std::string(kFuncScoreExchangePrize), 1);
  ASSERT_TRUE(out.WriteStruct(kResponseKey, ResponseWriter(v)).has_value());
  const auto packet = out.Encode();
  ASSERT_TRUE(packet.has_value());

  wup::Response in;
  // The client decodes the packet and looks the record up under the same key. A read error and a
  // missing key are reported separately: the outer value carries the error, the inner one whether
  // the record was found.
  ASSERT_TRUE(in.Decode(taf::ByteView(*packet)).has_value());
  ScoreExchangePrizeResp back;
  const auto found = in.ReadStruct(kResponseKey, back);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_TRUE(*found);
  EXPECT_EQ(nlohmann::ordered_json(back), nlohmann::ordered_json(v));
  // fullExchange has status 200 and a message that Success accepts, as the Success cases below
  // show.
  EXPECT_TRUE(back.Success());
}

TEST(ActivityResponses, ClientNeverWritesAResponse) {
  // Encoding a response record succeeds but yields no bytes on the client side, which is why the
  // round trips go through serviceBytes.
  EXPECT_EQ(encode(fullScore()), "");
  EXPECT_EQ(encode(fullExchange()), "");
  EXPECT_EQ(encode(fullPrize(1)), "");
}

TEST(ActivityResponses, AbsentTagsLeaveZerosAndEmptyLists) {
  const std::vector<std::uint8_t> empty;
  // With no bytes at all, every field keeps its default; the dump also fixes the JSON key names
  // and their order.
  const auto list = decode<GetActPrizeListResp>(empty);
  EXPECT_EQ(list.Status, 0);
  EXPECT_TRUE(list.Prizes.empty());
  EXPECT_EQ(nlohmann::ordered_json(list).dump(),
            R"({"status":0,"msg":"","prizes":[],"module_id":0,"tags":[]})");
  EXPECT_EQ(nlohmann::ordered_json(decode<GetUserPrizeRecordsResp>(empty)).dump(),
            R"({"status":0,"msg":"","records":[]})");

  // A list the data lacks becomes empty even on a reused record.
  GetActPrizeListResp reused;
  // The reused record starts with entries in both lists; data holding only the status must clear
  // them, not leave the old entries behind.
  reused.Prizes = {fullPrize(1)};
  reused.Tags = {PrizeTag{}};
  const auto bytes = FromHex("00 05");
  taf::Reader r(bytes);
  ASSERT_TRUE(reused.ReadFrom(r).has_value());
  EXPECT_EQ(reused.Status, 5);
  EXPECT_TRUE(reused.Prizes.empty());
  EXPECT_TRUE(reused.Tags.empty());
}

TEST(ActivityResponses, TagsNobodyReadsArePassedOver) {
  // Exchange answer with a text under tag 2 between Msg and OrderID.
  const auto ex = decode<ScoreExchangePrizeResp>(
      FromHex("01 00 C8 16 02 6F 6B 26 02 7A 7A 36 02 6F 31 4A 0C 10 07 0B"));
  // Reading goes on past the unread field to OrderID and the nested ExchangeInfo.
  EXPECT_EQ(ex.Status, 200);
  EXPECT_EQ(ex.Msg, "ok");
  EXPECT_EQ(ex.OrderID, "o1");
  EXPECT_EQ(ex.ExchangeInfo.PID, 7);

  // ExchangeInfo with a tag 0 value: PID still comes from tag 1.
  const auto info = decode<ExchangeInfo>(FromHex("00 63 10 07 21 01 2C"));
  EXPECT_EQ(info.PID, 7);
  EXPECT_EQ(info.ExchangeScore, 300);

  // A prize list whose list holds a non-record element skips it.
  const auto list = decode<GetActPrizeListResp>(FromHex("29 00 02 00 05 0A 00 2A 0B"));
  ASSERT_EQ(list.Prizes.size(), 1u);
  EXPECT_EQ(list.Prizes[0].ID, 42);
}

TEST(ActivityResponses, ReadErrorsPassThroughAndKeepEarlierFields) {
  GetUserScoreResp score;
  const auto bytes = FromHex("00 05 18 0C");  // Msg holds a map
  taf::Reader r(bytes);
  auto s = score.ReadFrom(r);
  ASSERT_FALSE(s.has_value());
  // The reader's error text is passed through unchanged, and Status, read before the failing
  // field, keeps its value 5.
  EXPECT_EQ(s.error().message, "taf: 期望字符串类型，实际 0x08");
  EXPECT_EQ(score.Status, 5);

  GetActPrizeListResp list;
  list.Prizes = {fullPrize(1)};
  const auto bad = FromHex("00 05 28 0C");  // Prizes holds a map
  taf::Reader r2(bad);
  s = list.ReadFrom(r2);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "taf: tag=2 不是 list: 0x08");
  EXPECT_EQ(list.Status, 5);
  ASSERT_EQ(list.Prizes.size(), 1u);  // untouched by the failed list read

  // Cut inside the second prize.
  const auto cut = FromHex("29 00 02 0A 00 01 0B 0A 26 05 61");
  GetActPrizeListResp partial;
  taf::Reader r3(cut);
  EXPECT_FALSE(partial.ReadFrom(r3).has_value());
  // Although the first prize was read in full, the failed read leaves Prizes empty rather than
  // holding that prize.
  EXPECT_TRUE(partial.Prizes.empty());
}

TEST(ActivityComputed, AvailableScore) {
  struct Case {
    std::int64_t gain, used, score, want;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // When a new counter is set, the result is NewGainScore minus NewUsedScore: 300 − 120 = 180,
  // with Score 7 ignored. A negative difference gives 0. Score stands in only when both new
  // counters are zero, as in {0, 0, 120}. kMax − (−1) would overflow and yields kMax.
  const std::vector<Case> cases = {
      {0, 0, 120, 120},
      {50, 80, 999, 0},
      {0, 5, 999, 0},
      {300, 120, 7, 180},
      {5, 0, 7, 5},
      // Differences beyond the 64-bit range saturate instead of wrapping.
      {kMax, -1, 0, kMax},
      {kMin, 1, 0, 0},
      {-5, kMax, 0, 0},
  };
  for (const auto& c : cases) {
    GetUserScoreResp r;
    r.NewGainScore = c.gain;
    r.NewUsedScore = c.used;
    r.Score = c.score;
    r.GainScore = 1000;  // the 32-bit counters never count
    EXPECT_EQ(r.AvailableScore(), c.want) << c.gain << " " << c.used << " " << c.score;
  }
}

TEST(ActivityComputed, Price) {
  // Price is Score until NewScore is set non-zero, after which NewScore takes over.
  PrizeInfo p;
  p.Score = 300;
  EXPECT_EQ(p.Price(), 300);
  p.NewScore = 250;
  EXPECT_EQ(p.Price(), 250);
}

TEST(ActivityComputed, EstimatedLeft) {
  struct Case {
    std::int64_t left, num;
    std::string percent;
    std::int64_t want;
  };
  // A positive LeftNum wins even when Percent is junk. Otherwise Num is scaled by the percentage
  // read from Percent: 200 at 35% gives 70 and 10 at 12.5% gives 1. Surrounding whitespace, a
  // leading plus, exponent form and a missing % sign are accepted. A space before %, a doubled %,
  // empty or non-numeric text, and a Num of zero or below all give 0. A negative percentage gives
  // a negative result.
  const std::vector<Case> cases = {
      {7, 200, "35%", 7},
      {7, 0, "junk", 7},
      {0, 200, "35%", 70},
      {0, 200, "  35%\t", 70},
      {0, 200, "35 %", 0},
      {0, 200, "35", 70},
      {0, 200, "+35%", 70},
      {0, 200, "3.5e1%", 70},
      {0, 200, "35%%", 0},
      {0, 10, "12.5%", 1},
      {0, 375, "18.4%", 69},
      {0, 0, "35%", 0},
      {0, -5, "35%", 0},
      {0, 200, "", 0},
      {0, 200, "%", 0},
      {0, 200, "abc", 0},
      {0, 200, "+-35", 0},
      {0, 100, "-10%", -10},
      {-3, 100, "50%", 50},
      // Not a finite count: no undefined conversion, just 0.
      {0, 200, "inf%", 0},
      {0, 200, "nan", 0},
      {0, 10, "1e300%", 0},
      {0, std::numeric_limits<std::int64_t>::max(), "200%", 0},
  };
  for (const auto& c : cases) {
    PrizeInfo p;
    p.LeftNum = c.left;
    p.Num = c.num;
    p.Percent = c.percent;
    EXPECT_EQ(p.EstimatedLeft(), c.want)
        << "left=" << c.left << " num=" << c.num << " '" << c.percent << "'";
  }
}

TEST(ActivityComputed, Success) {
  struct Case {
    std::int32_t status;
    std::string msg;
    bool want;
  };
  // Status must be exactly 200. With it, an empty message and the two success messages listed
  // pass, while the other texts tried here, "ok" among them, fail.
  const std::vector<Case> cases = {
      {200, "", true},    {200, "兑换成功", true}, {200, "成功", true},  {200, "积分不足", false},
      {200, "ok", false}, {0, "", false},          {500, "成功", false}, {201, "", false},
  };
  for (const auto& c : cases) {
    ScoreExchangePrizeResp r;
    r.Status = c.status;
    r.Msg = c.msg;
    EXPECT_EQ(r.Success(), c.want) << c.status << " " << c.msg;
  }
}

}  // namespace
}  // namespace quillot::huya
