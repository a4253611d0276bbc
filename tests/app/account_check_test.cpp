// The account check (on demand and before a timed start) and the attempt
// record of a monitor run.
#include <gtest/gtest.h>

#include <sstream>

#include "app/bindings.hpp"
#include "app_fixture.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;

transport::Reply<huya::GetUserScoreResp> ScoreAnswer(std::int64_t uid) {
  huya::GetUserScoreResp r;
  if (uid == 1003) return Err<huya::GetUserScoreResp>("dial: connection refused");
  r.Status = uid == 1001 ? 200 : 401;
  r.Msg = uid == 1001 ? "" : "登录失效";
  r.Score = 500;
  return Ok(r);
}

// The result as JSON with the measured time taken out.
std::string WithoutTimes(nlohmann::ordered_json j) {
  for (auto& row : j) {
    EXPECT_GE(row["rttMs"].get<std::int64_t>(), 0);
    row["rttMs"] = 0;
  }
  return j.dump();
}

constexpr const char* kChecked =
    R"([{"uid":1001,"line":3,"ok":true,"status":200,"msg":"","points":500,"rttMs":0,"error":""},)"
    R"({"uid":1002,"line":4,"ok":false,"status":401,"msg":"登录失效","points":500,"rttMs":0,"error":""},)"
    R"({"uid":1003,"line":5,"ok":false,"status":0,"msg":"","points":0,"rttMs":0,"error":"dial: connection refused"}])";

class AccountCheckTest : public AppFixture {
 protected:
  app::Config ThreeAccounts() {
    auto c = Cfg(3);
    c.CookieText = "\n# 备注\n" + c.CookieText;  // accounts on lines 3 to 5
    return c;
  }
  bool HasCheckLogs() {
    return HasLog("error", "账号检查: 正常 1, 异常 2") &&
           HasLog("error", "账号检查失败: uid=1002 status=401 msg=登录失效") &&
           HasLog("error", "账号检查失败: uid=1003 error=dial: connection refused");
  }
};

TEST_F(AccountCheckTest, OneRowPerAccountInOrderLoggedAndSent) {
  Start();
  client->score = ScoreAnswer;
  client->delay = [](std::int64_t uid) { return uid == 1001 ? 30ms : 0ms; };
  auto checks = app->CheckAccounts(ThreeAccounts());
  ASSERT_TRUE(checks);
  EXPECT_EQ(WithoutTimes(nlohmann::ordered_json(*checks)), kChecked);
  EXPECT_GE((*checks)[0].RttMs, 25);
  EXPECT_TRUE(HasCheckLogs());
  auto events = emitter->Of(app::kEventAccountsChecked);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(WithoutTimes(events[0]), kChecked);

  // Through the page binding, and with the checks every account call makes.
  for (auto& b : app::Bindings(*app)) {
    if (b.name != "CheckAccounts") continue;
    EXPECT_EQ(b.arity, 1u);
    nlohmann::ordered_json cfg = ThreeAccounts();
    auto r = b.call(nlohmann::json::array({nlohmann::json::parse(cfg.dump())}));
    ASSERT_TRUE(r);
    EXPECT_EQ(WithoutTimes(*r), kChecked);
    auto noSID = cfg;
    noSID["sid"] = 0;
    auto bad = b.call(nlohmann::json::array({nlohmann::json::parse(noSID.dump())}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "SID 不能为空");
  }
}

// Takes about half a minute: the check runs 60 s before a start at least 90 s
// away, and nothing shorter exercises that rule.
TEST_F(AccountCheckTest, TimedRunChecksSixtySecondsAheadAndGoesOn) {
  Start();
  client->score = ScoreAnswer;
  client->list = [](std::int64_t) { return Ok(PrizeList({Prize(9, "别的")})); };
  auto c = ThreeAccounts();
  const auto now = std::chrono::system_clock::now();
  const auto startAt =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()) + 91s;
  c.StartAt = std::to_string(startAt.count());
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Eventually([&] { return !emitter->Of(app::kEventAccountsChecked).empty(); }, 40s));
  EXPECT_GE(std::chrono::system_clock::now() - now, 29s);
  EXPECT_EQ(WithoutTimes(emitter->Of(app::kEventAccountsChecked)[0]), kChecked);
  EXPECT_TRUE(HasCheckLogs());
  EXPECT_TRUE(app->IsRunning());  // still waiting for its start
  app->StopMonitor();
}

TEST_F(AccountCheckTest, ShortWaitsAndStoppedRunsMakeNoCheck) {
  Start();
  client->score = ScoreAnswer;
  auto c = ThreeAccounts();
  const auto soon = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  c.StartAt = std::to_string((soon + 89s).count());
  ASSERT_TRUE(app->StartMonitor(c));
  app->StopMonitor();
  ASSERT_TRUE(Eventually([&] { return !app->IsRunning(); }));
  c.StartAt = std::to_string((soon + 200s).count());
  ASSERT_TRUE(app->StartMonitor(c));
  app->StopMonitor();
  ASSERT_TRUE(Eventually([&] { return !app->IsRunning(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(emitter->Of(app::kEventAccountsChecked).empty());
  EXPECT_TRUE(client->CallsOf("score").empty());
}

// The CSV lines after the header, each split at its commas (the texts used
// here hold none).
std::vector<std::vector<std::string>> Rows(const std::string& csv) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(csv);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::istringstream ls(line);
    for (std::string f; std::getline(ls, f, ',');) fields.push_back(f);
    if (line.back() == ',') fields.push_back("");
    out.push_back(fields);
  }
  return out;
}

TEST_F(AccountCheckTest, AttemptsOfTheLatestRunAreExported) {
  Start();
  client->list = [](std::int64_t uid) {
    if (uid == 1002) return Err<huya::GetActPrizeListResp>("timeout");
    return Ok(PrizeList({Prize(5, "小黄鸭")}));
  };
  client->exchange = [](std::int64_t, std::int32_t) { return Ok(ExchangeResp(500, "库存不足")); };
  client->delay = [](std::int64_t uid) { return uid == 1001 ? 40ms : 0ms; };
  auto c = Cfg(2);
  c.Loops = 2;
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Eventually([&] { return !app->IsRunning(); }));

  // A row per call: 1001 lists and exchanges, 1002's list fails, twice.
  auto e = app->ExportAttempts();
  EXPECT_EQ(e.Rows, 6u);
  EXPECT_EQ(e.Dropped, 0u);
  EXPECT_TRUE(
      e.CSV.starts_with("\xEF\xBB\xBFloop,uid,action,pid,status,msg,sentAtMs,rttMs,error\r\n"));
  auto rows = Rows(e.CSV);
  ASSERT_EQ(rows.size(), 6u);
  std::sort(rows.begin(), rows.end());
  for (auto& r : rows) ASSERT_EQ(r.size(), 9u);
  // loop, uid, action, pid, status, msg, sentAtMs, rttMs, error
  EXPECT_EQ(rows[0][2], "exchange");
  EXPECT_EQ(rows[0][3], "5");
  EXPECT_EQ(rows[0][4], "500");
  EXPECT_EQ(rows[0][5], "库存不足");
  EXPECT_GE(std::stod(rows[0][7]), 35.0);  // the exchange's own round trip
  EXPECT_EQ(rows[1][2], "list");
  EXPECT_EQ(rows[1][3], "5");                               // the prize it found
  EXPECT_LT(std::stod(rows[1][6]), std::stod(rows[0][6]));  // the list went first
  EXPECT_EQ(rows[2][1], "1002");
  EXPECT_EQ(rows[2][2], "list");
  EXPECT_EQ(rows[2][8], "timeout");
  EXPECT_EQ(rows[3][0], "2");
  // The second loop's calls went out after the first loop's.
  EXPECT_GT(std::stod(rows[3][6]), std::stod(rows[0][6]));
  // Times carry three decimals.
  for (const auto& r : rows)
    for (int col : {6, 7}) {
      const auto dot = r[col].find('.');
      ASSERT_NE(dot, std::string::npos) << r[col];
      EXPECT_EQ(r[col].size() - dot - 1, 3u) << r[col];
    }

  // A new run starts a new record.
  client->list = [](std::int64_t) { return Ok(PrizeList({})); };
  c.Loops = 1;
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Eventually([&] { return !app->IsRunning(); }));
  EXPECT_EQ(app->ExportAttempts().Rows, 2u);
}

TEST_F(AccountCheckTest, ExportDuringARunSeesAGrowingWholeRecord) {
  Start();
  client->list = [](std::int64_t) { return Ok(PrizeList({})); };
  auto c = Cfg(3);
  c.Loops = 100000;
  ASSERT_TRUE(app->StartMonitor(c));
  std::size_t last = 0;
  for (int i = 0; i < 20; ++i) {
    auto e = app->ExportAttempts();
    EXPECT_GE(e.Rows, last);
    EXPECT_EQ(Rows(e.CSV).size(), e.Rows);  // never a row cut in half
    last = e.Rows;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(last, 0u);
  EXPECT_TRUE(app->IsRunning());
  app->StopMonitor();
}

}  // namespace
}  // namespace quillot::testing
