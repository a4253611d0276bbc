// One-shot operations, the operation log, events and the page bindings.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <stdexcept>

#include "app_fixture.hpp"
#include "app/bindings.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;

// Only the new gain and used totals are set; the tests below expect the reported score to be gain
// minus used.
huya::GetUserScoreResp Score(std::int64_t gain, std::int64_t used) {
  huya::GetUserScoreResp r;
  r.Status = 200;
  r.NewGainScore = gain;
  r.NewUsedScore = used;
  return r;
}

using AppTest = AppFixture;

// Feeds every operation configs that each fail one check. The messages show the cookie check comes
// before the SID check, that parse errors name the line, and that Exchange needs both SID and PID.
TEST_F(AppTest, ChecksComeInOrderAndWriteNoLog) {
  Start();
  struct Case {
    const char* name;
    std::function<Error(app::Config)> op;
  };
  // Turns an unexpected success into a sentinel error, so a missing failure shows up as a message
  // mismatch instead of a crash.
  auto err = [](auto r) { return r ? Error(ErrorCode::kUnknown, "<no error>") : r.error(); };
  const std::vector<Case> ops = {
      {"ListPrizes", [&](app::Config c) { return err(app->ListPrizes(c)); }},
      {"QueryScores", [&](app::Config c) { return err(app->QueryScores(c)); }},
      {"GetRecords", [&](app::Config c) { return err(app->GetRecords(c)); }},
      {"Exchange", [&](app::Config c) { return err(app->Exchange(c)); }},
      {"StartMonitor", [&](app::Config c) { return err(app->StartMonitor(c)); }},
  };
  const auto logsBefore = Logs().size();
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    auto c = Cfg();
    // A blank line and a comment-only line count as no cookies. SID is also 0, so getting the
    // cookie message proves that check runs first.
    c.CookieText = " \n# only a comment\n";
    c.SID = 0;
    EXPECT_EQ(op.op(c).message, "Cookie 不能为空");

    c.CookieText = "yyuid=1\nfoo=" + std::string(kCanary);
    EXPECT_EQ(op.op(c).message, "第 2 行 Cookie 无法解析 yyuid/udb_uid");

    c = Cfg();
    c.SID = 0;
    EXPECT_EQ(op.op(c).message,
              op.name == std::string("Exchange") ? "SID 和 PID 都不能为空" : "SID 不能为空");
  }
  auto c = Cfg();
  c.PID = 0;
  c.Name = "小黄鸭";
  // Exchange still requires a PID when a name is given.
  EXPECT_EQ(err(app->Exchange(c)).message, "SID 和 PID 都不能为空");
  c.Name = "   ";
  // StartMonitor accepts a name in place of a PID, but a name of only spaces counts as empty.
  EXPECT_EQ(err(app->StartMonitor(c)).message, "PID 和名称至少填写一个");
  c = Cfg();
  c.StartAt = "2025/01/01 10:00";
  EXPECT_EQ(err(app->StartMonitor(c)).message, "无法解析开始时间: 2025/01/01 10:00");

  // No failed check ever reached the factory.
  EXPECT_EQ(clientsMade, 0);  // every check comes before the client
  factoryError = "未知传输层: Tcp ";
  // The factory's message is passed through verbatim, trailing space included.
  for (const auto& op : ops) EXPECT_EQ(op.op(Cfg()).message, "未知传输层: Tcp ");
  EXPECT_EQ(Logs().size(), logsBefore);
  EXPECT_TRUE(client->Calls().empty());
}

TEST_F(AppTest, QueryScoresKeepsAccountOrderAndBound) {
  Start();
  // 1001 is the slowest account, so results sorted by completion would not put it first.
  client->delay = [](std::int64_t uid) { return uid == 1001 ? 40ms : 5ms; };
  client->score = [](std::int64_t uid) {
    return uid == 1002 ? Err<huya::GetUserScoreResp>("网络错误") : Ok(Score(300, uid - 1000));
  };
  auto c = Cfg(4);
  c.Concurrency = 1;
  auto r = app->QueryScores(c);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(client->MaxInFlight(), 1);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*r)[i].UID, 1001 + std::int64_t(i));
  // 299 is gain 300 minus used 1, since uid 1001 gives used = 1001 - 1000.
  EXPECT_EQ((*r)[0].Score, 299);
  EXPECT_EQ((*r)[1].Error, "网络错误");
  EXPECT_EQ((*r)[1].Score, 0);
  // A failed account has score 0, no resp key, and its error text.
  EXPECT_EQ(nlohmann::ordered_json((*r)[1]).dump(), R"({"uid":1002,"score":0,"error":"网络错误"})");
  auto j = nlohmann::ordered_json((*r)[0]);
  EXPECT_EQ(j["resp"]["new_gain_score"], 300);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_TRUE(HasLog("info", "查询积分完成: accounts=4"));
  EXPECT_EQ(clientsClosed, clientsMade);
  // The client got the normalised settings.
  EXPECT_EQ(lastConfig.Concurrency, 1);
  // The factory received the cookie text without its final newline.
  EXPECT_EQ(lastConfig.CookieText, CookieText(4).substr(0, CookieText(4).size() - 1));
}

// A client that throws instead of answering has still failed that account:
// its slot names the account and the failure, the others are untouched, and
// every operation that fills slots per account behaves alike.
TEST_F(AppTest, AThrowingClientIsThatAccountsError) {
  Start();
  const auto blowUp = [](std::int64_t uid) {
    if (uid == 1002) throw std::runtime_error("scripted failure");
  };
  client->score = [&](std::int64_t uid) {
    blowUp(uid);
    return Ok(Score(300, 1));
  };
  client->records = [&](std::int64_t uid) {
    blowUp(uid);
    return Ok(huya::GetUserPrizeRecordsResp{});
  };
  client->exchange = [&](std::int64_t uid, std::int32_t) {
    blowUp(uid);
    return Ok(ExchangeResp(200, "ok"));
  };
  struct Slot {
    std::int64_t uid;
    std::string error;
  };
  // Reduces each operation's differently typed result to uid and error so all three compare alike;
  // a failure of the whole operation is passed through.
  const auto slots = [](const auto& r) -> Result<std::vector<Slot>> {
    if (!r) return std::unexpected(r.error());
    std::vector<Slot> out;
    for (const auto& s : *r) out.push_back({s.UID, s.Error});
    return out;
  };
  const std::vector<
      std::pair<const char*, std::function<Result<std::vector<Slot>>(const app::Config&)>>>
      ops = {
          {"QueryScores", [&](const app::Config& c) { return slots(app->QueryScores(c)); }},
          {"GetRecords", [&](const app::Config& c) { return slots(app->GetRecords(c)); }},
          {"Exchange", [&](const app::Config& c) { return slots(app->Exchange(c)); }},
      };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto r = op(Cfg(3));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].uid, 1001);
    EXPECT_EQ((*r)[0].error, "");
    EXPECT_EQ((*r)[1].uid, 1002);
    // The exception's text gets the "内部错误: " prefix, and the neighbouring slots stay clean.
    EXPECT_EQ((*r)[1].error, "内部错误: scripted failure");
    EXPECT_EQ((*r)[2].uid, 1003);
    EXPECT_EQ((*r)[2].error, "");
  }
  EXPECT_TRUE(HasLog("error", "uid=1002 调用失败: 内部错误: scripted failure"));
}

// Runs without Start. With 3 accounts at 50 ms each, the limit of 10 is capped by the account
// count, so exactly 3 calls overlap.
TEST_F(AppTest, WideConcurrencyStartsEveryoneTogether) {
  client->delay = [](std::int64_t) { return 50ms; };
  client->records = [](std::int64_t) {
    huya::GetUserPrizeRecordsResp r;
    r.Status = 500;  // not judged here
    r.Records.resize(1);
    return Ok(r);
  };
  auto c = Cfg(3);
  c.Concurrency = 10;
  auto r = app->GetRecords(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(client->MaxInFlight(), 3);
  for (auto& rec : *r) {
    EXPECT_TRUE(rec.Error.empty());
    ASSERT_TRUE(rec.Records);
    EXPECT_EQ(rec.Records->size(), 1u);
  }
  EXPECT_TRUE(HasLog("info", "查询兑换记录完成: accounts=3"));
}

// A 60 s delay against a 1 s timeout makes only 1002 miss its deadline.
TEST_F(AppTest, OneAccountTimingOutStaysInItsSlot) {
  client->delay = [](std::int64_t uid) { return uid == 1002 ? 60s : 0ms; };
  client->records = [](std::int64_t) { return Ok(huya::GetUserPrizeRecordsResp{}); };
  auto c = Cfg(3);
  c.TimeoutSec = 1;
  auto r = app->GetRecords(c);
  ASSERT_TRUE(r);
  // kDeadlineExceeded is the text "context deadline exceeded", as the dump below shows.
  EXPECT_EQ((*r)[1].Error, kDeadlineExceeded);
  EXPECT_FALSE((*r)[1].Records);
  // No response: "records" is sent as null.
  EXPECT_EQ(nlohmann::ordered_json((*r)[1]).dump(),
            R"({"uid":1002,"records":null,"error":"context deadline exceeded"})");
  EXPECT_TRUE((*r)[0].Error.empty());
  EXPECT_TRUE((*r)[2].Error.empty());
  // An answered call with no records writes an empty array, while a missing response writes null.
  EXPECT_EQ(nlohmann::ordered_json((*r)[0])["records"], nlohmann::ordered_json::array());
}

// Zero, negative and 15 seconds all end up with a deadline 15 s ahead, so non-positive inputs fall
// back to 15 s.
TEST(RequestContext, DeadlineFromSecondsWithoutOverflow) {
  const auto now = std::chrono::steady_clock::now();
  for (std::int64_t secs : {std::int64_t{0}, std::int64_t{-4}, std::int64_t{15}}) {
    auto ctx = app::requestContext(secs);
    ASSERT_TRUE(ctx->Deadline());
    EXPECT_GE(*ctx->Deadline(), now + 15s);
    EXPECT_LE(*ctx->Deadline(), std::chrono::steady_clock::now() + 15s);
  }
  // The page bounds its inputs but the facade does not: a huge value must
  // mean "far away", not wrap into the past.
  auto far = app::requestContext(std::numeric_limits<std::int64_t>::max());
  // std::int64_t's maximum in seconds does not fit steady_clock's ticks, yet the deadline still
  // lands more than a year ahead and is not already done.
  EXPECT_FALSE(far->Done());
  EXPECT_GT(*far->Deadline(), now + std::chrono::hours(24 * 365));
  // errorString gives an empty text for no error and the bare message otherwise.
  EXPECT_EQ(app::errorString(std::nullopt), "");
  EXPECT_EQ(app::errorString(Error(ErrorCode::kUnknown, "x")), "x");
}

// With three accounts, only the first one is asked for the list.
TEST_F(AppTest, ListPrizesUsesTheFirstAccountOnly) {
  Start();
  client->list = [](std::int64_t) {
    auto l = PrizeList({Prize(1, "a"), Prize(2, "b")});
    l.Msg = "ok";
    return Ok(l);
  };
  auto r = app->ListPrizes(Cfg(3));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->UID, 1001);
  EXPECT_EQ(r->Prizes.size(), 2u);
  auto j = nlohmann::ordered_json(*r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "status", "msg", "prizes", "raw"}));
  ASSERT_EQ(client->Calls().size(), 1u);
  EXPECT_EQ(client->Calls()[0].uid, 1001);
  EXPECT_TRUE(HasLog("info", "查询奖品完成: uid=1001 sid=100 count=2"));

  // On failure the error message comes back verbatim and is logged at error level.
  client->list = [](std::int64_t) { return Err<huya::GetActPrizeListResp>("HTTP 状态 502"); };
  auto failed = app->ListPrizes(Cfg(3));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "HTTP 状态 502");
  EXPECT_TRUE(HasLog("error", "查询奖品失败: HTTP 状态 502"));
}

// A service refusal (status 1003) counts as a success with an empty Error; the app does not judge
// answers.
TEST_F(AppTest, ExchangeReturnsServiceAnswersUnjudged) {
  Start();
  client->exchange = [](std::int64_t uid, std::int32_t) {
    return Ok(ExchangeResp(uid == 1001 ? 1003 : 200, uid == 1001 ? "奖品已兑完" : "兑换成功"));
  };
  auto r = app->Exchange(Cfg(2));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].Resp->Status, 1003);
  EXPECT_TRUE((*r)[0].Error.empty());
  EXPECT_TRUE(HasLog("info", "直接兑换完成: sid=100 pid=5 accounts=2"));
  // Every exchange call carries the configured PID 5.
  for (auto& call : client->Calls()) EXPECT_EQ(call.pid, 5);
}

TEST_F(AppTest, LogIsBoundedCopiedAndNeverAFormat) {
  // Entries before Startup are kept but not sent.
  ASSERT_TRUE(app->QueryScores([&] {
    client->score = [](std::int64_t) { return Ok(Score(1, 0)); };
    return Cfg(1);
  }()));
  ASSERT_EQ(Logs().size(), 1u);
  EXPECT_TRUE(emitter->All().empty());

  Start();
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].Message, "GUI 已启动");
  EXPECT_EQ(logs[1].Time.size(), 12u);
  ASSERT_EQ(emitter->Of(app::kEventLog).size(), 1u);
  EXPECT_EQ(emitter->Of(app::kEventLog)[0]["message"], "GUI 已启动");

  // lastLogger is the transport logger the factory received. Its lines enter the log at debug
  // level, and the percent signs survive, showing the text is never used as a format.
  auto transport = lastLogger;
  transport("[HTTP] 100% done %s %d %n");
  auto last = Logs().back();
  EXPECT_EQ(last.Level, "debug");
  EXPECT_EQ(last.Message, "[HTTP] 100% done %s %d %n");

  const auto copy = Logs();
  for (int i = 0; i < 501; ++i) transport("line " + std::to_string(i));
  EXPECT_EQ(copy.size(), 3u);  // a copy already returned does not change
  logs = Logs();
  ASSERT_EQ(logs.size(), app::maxLogEntries);
  EXPECT_EQ(logs.front().Message, "line 1");  // the three older entries and "line 0" are gone
  EXPECT_EQ(logs.back().Message, "line 500");
  // Concurrent writers keep the bound too.
  {
    // The jthreads join at the end of the block, so Logs is read only after all 1200 writes.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&] {
        for (int i = 0; i < 300; ++i) transport("x");
      });
  }
  EXPECT_EQ(Logs().size(), app::maxLogEntries);
}

TEST_F(AppTest, BindingsCoverThePageOperations) {
  Start();
  auto bindings = app::Bindings(*app);
  std::map<std::string, std::size_t> arity;
  for (auto& b : bindings) arity[b.name] = b.arity;
  EXPECT_EQ(arity, (std::map<std::string, std::size_t>{{"DefaultConfig", 0},
                                                       {"SettingsSchema", 0},
                                                       {"StoredAccounts", 0},
                                                       {"StoreAccounts", 1},
                                                       {"ForgetAccounts", 0},
                                                       {"SetRememberAccounts", 1},
                                                       {"LoginAccount", 1},
                                                       {"PreviewAccounts", 1},
                                                       {"GetLogs", 0},
                                                       {"ListPrizes", 1},
                                                       {"QueryScores", 1},
                                                       {"GetRecords", 1},
                                                       {"Exchange", 1},
                                                       {"CheckAccounts", 1},
                                                       {"ExportAttempts", 1},
                                                       {"ListRuns", 1},
                                                       {"RunAttempts", 1},
                                                       {"TestNotify", 1},
                                                       {"ServiceClock", 1},
                                                       {"StartMonitor", 1},
                                                       {"StartRehearsal", 1},
                                                       {"StopMonitor", 0},
                                                       {"IsRunning", 0}}));
  // Looks up a binding by name; an unknown name yields kUnavailable.
  auto call = [&](const std::string& name, nlohmann::json args) {
    for (auto& b : bindings)
      if (b.name == name) return b.call(args);
    return Result<nlohmann::ordered_json>(Fail(ErrorCode::kUnavailable, "no such binding"));
  };
  auto def = call("DefaultConfig", nlohmann::json::array());
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)["sid"], 2203);
  EXPECT_EQ((*def)["stopAfterSuccess"], true);

  // A valid line has no error key, while an invalid one reports uid 0 and the reason.
  auto preview = call("PreviewAccounts", {"yyuid=5\nnothing"});
  ASSERT_TRUE(preview);
  EXPECT_EQ(
      preview->dump(),
      R"([{"line":1,"uid":5,"valid":true},{"line":2,"uid":0,"valid":false,"error":"无法解析 yyuid/udb_uid"}])");
  // A non-string argument is rejected with a message naming the cookieText parameter.
  auto wrong = call("PreviewAccounts", {42});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("cookieText"), std::string::npos);

  // A sid given as a string is rejected with a message naming sid.
  auto badCfg = call("QueryScores", nlohmann::json::array({{{"sid", "100"}}}));
  ASSERT_FALSE(badCfg);
  EXPECT_NE(badCfg.error().message.find("sid"), std::string::npos);
  auto notObject = call("Exchange", nlohmann::json::array({"x"}));
  EXPECT_FALSE(notObject);

  client->score = [](std::int64_t) { return Ok(Score(2, 1)); };
  // The config is serialised and reparsed into plain json, the form bindings receive.
  auto cfgJSON = nlohmann::json::parse(nlohmann::ordered_json(Cfg(1)).dump());
  auto scores = call("QueryScores", nlohmann::json::array({cfgJSON}));
  ASSERT_TRUE(scores);
  EXPECT_EQ((*scores)[0]["score"], 1);
  EXPECT_EQ(call("IsRunning", nlohmann::json::array())->dump(), "false");
  // StopMonitor answers false when nothing is running.
  EXPECT_EQ(call("StopMonitor", nlohmann::json::array())->dump(), "false");
  auto logs = call("GetLogs", nlohmann::json::array());
  ASSERT_TRUE(logs);
  EXPECT_EQ((*logs)[0]["message"], "GUI 已启动");
  // An empty object falls back to defaults, whose empty cookie text fails the first check.
  EXPECT_EQ(call("StartMonitor", nlohmann::json::array({nlohmann::json::object()})).error().message,
            "Cookie 不能为空");
}

}  // namespace
}  // namespace quillot::testing
