// The four operations against the simulator: what goes on the wire and what
// comes back.
#include <functional>

#include "http_fixture.hpp"

namespace quillot::transport::testing {
namespace {

using nlohmann::json;

class Operations : public HTTPTest {};

TEST_F(Operations, EachCallCarriesItsRequestIdUAAndIdentity) {
  auto client = NewClient();
  struct Case {
    const char* function;
    std::function<std::optional<Error>()> call;
    int requestID;
    const char* huyaUA;
    const char* identityGUID;
  } cases[] = {
      {"getUserScore",
       [&] { return Run(client->QueryUserScore(Context::Background(), kUID, kCookie, kSID)).err; },
       2, "web&1.0&huya", ""},
      {"getActPrizeList",
       [&] { return Run(client->GetActPrizeList(Context::Background(), kUID, kCookie, kSID)).err; },
       1, "web&1.0&huya", ""},
      {"getUserPrizeRecords",
       [&] {
         return Run(client->GetUserPrizeRecords(Context::Background(), kUID, kCookie, kSID)).err;
       },
       6, "webh5&1.0.0&huya", "g-77"},
      {"scoreExchangePrize",
       [&] {
         return Run(client->ScoreExchangePrize(Context::Background(), kUID, kCookie, kSID, 1)).err;
       },
       1, "web&1.0&huya", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    auto err = c.call();
    ASSERT_FALSE(err) << err->message;
    auto log = sim().LogFor(c.function);
    ASSERT_TRUE(log) << log.error().message;
    ASSERT_EQ(log->size(), 1u);
    const json& e = log->at(0);
    EXPECT_EQ(e["servant"], "webActUI");
    EXPECT_EQ(e["request_id"], c.requestID);
    EXPECT_EQ(e["uid"], kUID);
    EXPECT_EQ(e["sid"], kSID);
    const json& id = e["identity"];
    EXPECT_EQ(id["uid"], kUID);
    EXPECT_EQ(id["huya_ua"], c.huyaUA);
    EXPECT_EQ(id["guid"], c.identityGUID);
    EXPECT_EQ(id["cookie"], testsupport::LoggedSecret(kNormalisedCookie));
    EXPECT_EQ(id["token"], "");
    EXPECT_EQ(id["token_type"], 0);
    // The base info carries the cookie exactly as passed in, and no guid.
    const json& base = e["baseinfo"];
    ASSERT_TRUE(base.is_object()) << e.dump();
    EXPECT_EQ(base["cookie"], testsupport::LoggedSecret(kCookie));
    EXPECT_EQ(base["guid"], "");
    EXPECT_EQ(base["uid"], kUID);
    EXPECT_EQ(base["ua"], "webh5&0.0.1&websocket&&diypc_52775");
    EXPECT_EQ(base["trace_id"].get<std::string>().size(), 37u);
    const json& h = e["headers"];
    EXPECT_EQ(h["User-Agent"],
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/149.0.0.0 Safari/537.36");
    EXPECT_EQ(h["Origin"], "https://hd.huya.com");
    EXPECT_EQ(h["Referer"], "https://hd.huya.com/");
    EXPECT_EQ(h["Content-Type"], "application/octet-stream");
    EXPECT_EQ(h["Accept-Language"], "zh-CN,zh;q=0.9");
    for (auto it = h.begin(); it != h.end(); ++it) {
      EXPECT_NE(it.key(), "Cookie");
      EXPECT_NE(it.key(), "cookie");
    }
  }
  // The exchange request is fixed apart from the prize.
  auto ex = sim().LogFor("scoreExchangePrize");
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->at(0)["pid"], 1);
  EXPECT_EQ(ex->at(0)["request"]["is_role"], 1);
  EXPECT_EQ(ex->at(0)["request"]["client_env"], json::object());
  EXPECT_EQ(ex->at(0)["request"]["ip"], "");
  EXPECT_EQ(ex->at(0)["request"]["source"], "");

  // One line per call, cookie-free.
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("[HTTP] POST webActUI.getUserScore body=")) << lines[0];
  for (const auto& line : lines) ExpectNoSecrets(line);
}

TEST_F(Operations, ResponsesAreReadIntoTheRecords) {
  auto client = NewClient();
  auto ctx = Context::Background();

  auto score = Run(client->QueryUserScore(ctx, kUID, kCookie, kSID));
  ASSERT_TRUE(score.ok()) << score.err->message;
  EXPECT_EQ(score.resp->Status, 200);
  EXPECT_EQ(score.resp->AvailableScore(), 1000);

  auto prizes = Run(client->GetActPrizeList(ctx, kUID, kCookie, kSID));
  ASSERT_TRUE(prizes.ok()) << prizes.err->message;
  ASSERT_EQ(prizes.resp->Prizes.size(), 2u);
  EXPECT_EQ(prizes.resp->Prizes[0].ID, 1);
  EXPECT_EQ(prizes.resp->Prizes[0].Name, "测试奖品A");
  EXPECT_EQ(prizes.resp->Prizes[1].Price(), 500);

  auto exchange = Run(client->ScoreExchangePrize(ctx, kUID, kCookie, kSID, 1));
  ASSERT_TRUE(exchange.ok()) << exchange.err->message;
  EXPECT_EQ(exchange.resp->Status, 200);
  EXPECT_TRUE(exchange.resp->Success()) << exchange.resp->Msg;
  EXPECT_EQ(exchange.resp->ExchangeInfo.PID, 1);

  auto records = Run(client->GetUserPrizeRecords(ctx, kUID, kCookie, kSID));
  ASSERT_TRUE(records.ok()) << records.err->message;
  ASSERT_EQ(records.resp->Records.size(), 1u);
  EXPECT_EQ(records.resp->Records[0].Name, "测试奖品A");

  // A refusal is the service's answer, not a transport error: status passes through.
  auto soldOutOrPoor = Run(client->ScoreExchangePrize(ctx, 1002, "yyuid=1002", kSID, 2));
  ASSERT_TRUE(soldOutOrPoor.ok()) << soldOutOrPoor.err->message;
  EXPECT_EQ(soldOutOrPoor.resp->Status, 1004);
  EXPECT_FALSE(soldOutOrPoor.resp->Success());
}

TEST_F(Operations, CallRPCWithoutResponseRecordAndDefaultRequestId) {
  auto client = NewClient();
  huya::GetUserScoreReq req;
  req.User = client->buildUser(kUID, kCookie, "web&1.0&huya");
  req.SID = kSID;
  auto resp =
      Run(client->CallRPC(Context::Background(), "webActUI", "getUserScore", req, nullptr,
                          CallOptions{.UID = kUID, .GUID = {}, .Cookie = std::string(kCookie)}));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->RequestID, 1);
  EXPECT_TRUE(resp->NewData.contains("tRsp"));
  auto log = sim().LogFor("getUserScore");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->at(0)["request_id"], 1);
}

}  // namespace
}  // namespace quillot::transport::testing
