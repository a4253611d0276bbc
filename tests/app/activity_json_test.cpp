/*
 * Checks how the activity service's records and the sniper's per-call result turn into ordered
 * JSON. Each test builds a value, converts it through nlohmann::ordered_json, and compares either
 * the list of top-level keys or the dumped text. The tests cover key order, 64-bit numbers, which
 * empty texts and maps are left out, that an identity never writes its cookie, and that invalid
 * UTF-8 is replaced instead of making dump throw. The last two tests show that a result's
 * errorCode is named from its ErrorCode alone.
 */
#include "app/activity_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../sniper/scripted_client.hpp"

namespace quillot::app {
using namespace huya;
namespace {

using nlohmann::ordered_json;

// Returns the keys in the order the ordered_json holds them, which is insertion order. The
// comparisons therefore check the order in which the converters write fields, not only which
// fields exist.
std::vector<std::string> keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(ActivityJSON, KeyOrderAndNumbers) {
  PrizeInfo p;
  p.ID = 1;
  p.Image = "i";
  p.Tags = "t";
  // 1'700'000'000'000 is beyond 32-bit range, so the two checks below show create_time is written
  // as a 64-bit integer rather than narrowed or turned into a float.
  p.CreateTime = 1'700'000'000'000;
  const ordered_json j = p;
  // Image and Tags are set here so that img and tags appear in this list; the next test shows both
  // disappear when they are empty.
  EXPECT_EQ(keys(j), (std::vector<std::string>{"id", "sid", "name", "score", "type", "img", "sort",
                                               "frequency", "frequency_limit", "create_time", "num",
                                               "status", "percent", "new_score", "tags", "left_num",
                                               "is_show_num"}));
  EXPECT_TRUE(j["create_time"].is_number_integer());
  EXPECT_EQ(j["create_time"].get<std::int64_t>(), 1'700'000'000'000);

  EXPECT_EQ(keys(ordered_json(GetUserScoreResp{})),
            (std::vector<std::string>{"status", "msg", "gain_score", "used_score", "new_gain_score",
                                      "new_used_score", "score", "is_open_exchange_tip"}));

  UserPrizeInfo u;
  u.Account = "a";
  u.Code = "c";
  EXPECT_EQ(
      keys(ordered_json(u)),
      (std::vector<std::string>{"id", "name", "score", "create_time", "status", "type", "is_real",
                                "new_score", "account", "code", "common_prize_type"}));
  // Every PrizeTag field is written even at its default value.
  EXPECT_EQ(ordered_json(PrizeTag{}).dump(), R"({"id":0,"name":"","weight":0})");
}

TEST(ActivityJSON, EmptyTextsAndMapsOmittedWhereMarked) {
  // With every field at its default, img and tags drop out while zero-valued numbers stay.
  EXPECT_EQ(keys(ordered_json(PrizeInfo{})),
            (std::vector<std::string>{"id", "sid", "name", "score", "type", "sort", "frequency",
                                      "frequency_limit", "create_time", "num", "status", "percent",
                                      "new_score", "left_num", "is_show_num"}));
  // An empty account or code is omitted in the same way.
  EXPECT_EQ(keys(ordered_json(UserPrizeInfo{})),
            (std::vector<std::string>{"id", "name", "score", "create_time", "status", "type",
                                      "is_real", "new_score", "common_prize_type"}));
  // Defaults keep the nested exchange_info and act_pre_condition objects but leave out order_id
  // and act_pre_condition's optional members.
  EXPECT_EQ(ordered_json(ScoreExchangePrizeResp{}).dump(),
            R"({"status":0,"msg":"","exchange_info":{"pid":0,"exchange_score":0,"desc":""},)"
            R"("act_pre_condition":{"condition_type":0}})");

  ScoreExchangePrizeResp full;
  full.Status = 200;
  full.OrderID = "o";
  // The params are given b before a but dumped a before b, so the map's key order decides the
  // output, not the order they were given in.
  full.ActPreCondition.ConditionParams = {{"b", "2"}, {"a", "1"}};
  full.ActPreCondition.Tip = "tip";
  full.ActPreCondition.JumpURL = "u";
  full.ActPreCondition.ButtonDesc = "go";
  EXPECT_EQ(ordered_json(full).dump(),
            R"({"status":200,"msg":"","order_id":"o","exchange_info":{"pid":0,"exchange_score":0,)"
            R"("desc":""},"act_pre_condition":{"condition_type":0,"condition_params":{"a":"1",)"
            R"("b":"2"},"tip":"tip","jump_url":"u","button_desc":"go"}})");
}

TEST(ActivityJSON, IdentityNeverCarriesItsCookie) {
  const std::string canary = "CANARY-cookie-7f3a";
  // The canary is confirmed inside the cookie first, so its absence from the output means the
  // converter left the cookie out.
  ActivityUserID id = NewActivityUserID(5, "sess=" + canary, "web&1.0&huya");
  ASSERT_NE(id.Cookie.find(canary), std::string::npos);
  id.GUID = "g";
  const std::string out = ordered_json(id).dump();
  EXPECT_EQ(out.find(canary), std::string::npos) << out;
  // The exact text shows that uid, guid, huya_ua and token_type are the only keys written.
  EXPECT_EQ(out, R"({"uid":5,"guid":"g","huya_ua":"web&1.0&huya","token_type":0})");
}

// Service texts are bytes; the page's JSON must still serialise.
TEST(ActivityJSON, InvalidUTF8FromTheServiceIsReplacedNotThrown) {
  GetActPrizeListResp list;
  // Length 3 is passed explicitly; the byte 0xff can never appear in valid UTF-8.
  list.Msg = std::string("ok\xff", 3);
  PrizeInfo p;
  p.Name = std::string("\xe5\xa5\x96\xe5", 4);  // a whole character, then a cut one
  list.Prizes = {p};
  std::string out;
  // nlohmann's dump throws on invalid UTF-8 by default, so not throwing means the converter
  // already replaced the bad bytes, here with U+FFFD (EF BF BD).
  EXPECT_NO_THROW(out = ordered_json(list).dump());
  EXPECT_NE(out.find("\"msg\":\"ok\xef\xbf\xbd\""), std::string::npos) << out;
  // The complete character survives, and only the cut-off tail becomes a single replacement
  // character.
  EXPECT_NE(out.find("\"name\":\"\xe5\xa5\x96\xef\xbf\xbd\""), std::string::npos) << out;
}

TEST(ResultJSON, KeysInOrderAndNoCookie) {
  sniper::Result r;
  r.Loop = 2;
  r.UID = 1001;
  r.Action = "not_found";
  // With no prize, exchange or error set, only loop, uid and action are written.
  EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"loop":2,"uid":1001,"action":"not_found"})");

  r.Action = "exchange";
  r.Prize = quillot::testing::Prize(5, "x");
  r.Exchange = quillot::testing::ExchangeResp(200, "ok");
  r.Err = Error(ErrorCode::kCanceled, "POST https://x/: context canceled");
  auto j = nlohmann::ordered_json(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The optional prize and exchange come before error, and errorCode always follows error.
  EXPECT_EQ(keys, (std::vector<std::string>{"loop", "uid", "action", "prize", "exchange", "error",
                                            "errorCode"}));
  EXPECT_EQ(j["prize"]["id"], 5);
  EXPECT_EQ(j["exchange"]["status"], 200);
  // The text stays as it was; the page tells a cut call by the code.
  EXPECT_EQ(j["error"], "POST https://x/: context canceled");
  EXPECT_EQ(j["errorCode"], "canceled");
}

TEST(ResultJSON, ErrorCodeNamesTheCodeNotTheText) {
  // Each code's wire name; kDeadline is named "timeout", not after its enum.
  const std::pair<ErrorCode, const char*> cases[] = {
      {ErrorCode::kCanceled, "canceled"},   {ErrorCode::kDeadline, "timeout"},
      {ErrorCode::kTransport, "transport"}, {ErrorCode::kProtocol, "protocol"},
      {ErrorCode::kStatus, "status"},       {ErrorCode::kEndOfData, "end_of_data"},
      {ErrorCode::kUnknown, "unknown"},
  };
  for (const auto& [code, name] : cases) {
    sniper::Result r;
    r.Action = "list_error";
    // The same words whatever the code: only the code decides.
    r.Err = Error(code, "context canceled");
    EXPECT_EQ(nlohmann::ordered_json(r)["errorCode"], name) << name;
  }
}

}  // namespace
}  // namespace quillot::app
