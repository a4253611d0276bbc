// The facade keeps its runs in a real history file: monitor and exchange runs,
// every call, no cookie anywhere in the file, and the CSV of a kept run.
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "../history/scratch.hpp"
#include "app/bindings.hpp"
#include "app_fixture.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;

class AppHistoryTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app->OpenHistory({scratch.File(), std::nullopt, nullptr});
    Start();
  }

  // The newest run, newer than run `after`, once it has ended.
  history::Run Ended(std::int64_t after = 0) {
    history::Run last;
    EXPECT_TRUE(Eventually([&] {
      auto runs = app->ListRuns(1);
      if (!runs || runs->empty() || runs->front().id <= after || !runs->front().outcome)
        return false;
      last = runs->front();
      return true;
    }));
    return last;
  }

  // Every byte SQLite keeps for the history: the file and its journal.
  std::string FileBytes() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(scratch.File().parent_path())) {
      std::ifstream in(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  Scratch scratch;
};

TEST_F(AppHistoryTest, AMonitorRunIsKeptWithEveryCallAndNoCookie) {
  client->list = [](std::int64_t) { return Ok(PrizeList({Prize(5, "小黄鸭")})); };
  client->exchange = [](std::int64_t uid, std::int32_t) {
    return Ok(uid == 1001 ? ExchangeResp(200, "兑换成功") : ExchangeResp(500, "库存不足"));
  };
  auto c = Cfg(2);
  c.Loops = 2;
  c.Name = "小黄鸭";
  c.NotifyURL = "https://push.example/send?key=PUSHKEY-77";
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Eventually([&] { return !app->IsRunning(); }));

  const auto run = Ended();
  EXPECT_EQ(run.start.kind, "monitor");
  EXPECT_EQ(run.start.sid, 100);
  EXPECT_EQ(run.start.pid, 5);
  EXPECT_EQ(run.start.name, "小黄鸭");
  EXPECT_EQ(run.start.accounts, 2);
  EXPECT_EQ(run.calls, 8);  // two accounts, two loops, a list and an exchange each
  EXPECT_EQ(run.grants, 2);
  EXPECT_EQ(run.outcome, std::optional<std::string>("granted"));
  EXPECT_TRUE(run.firstSentMs);

  auto calls = app->RunAttempts(run.id);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 8u);
  int granted = 0;
  for (const auto& call : *calls) granted += call.granted ? 1 : 0;
  EXPECT_EQ(granted, 2);

  // The kept run exports as the in-memory record does, row for row.
  auto kept = app->ExportAttempts(run.id);
  ASSERT_TRUE(kept);
  const auto live = app->ExportAttempts();
  EXPECT_EQ(kept->Rows, live.Rows);
  auto lines = [](const std::string& csv) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < csv.size()) {
      auto end = csv.find("\r\n", at);
      out.push_back(csv.substr(at, end - at));
      at = end + 2;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(lines(kept->CSV), lines(live.CSV));
  EXPECT_FALSE(app->ExportAttempts(run.id + 100));

  // Neither the cookie nor the push key is anywhere in the file.
  const auto bytes = FileBytes();
  EXPECT_NE(bytes.find("小黄鸭"), std::string::npos);  // the scan does see the text
  EXPECT_EQ(bytes.find(kCanary), std::string::npos);
  EXPECT_EQ(bytes.find("PUSHKEY-77"), std::string::npos);
  EXPECT_EQ(bytes.find("yyuid"), std::string::npos);
}

TEST_F(AppHistoryTest, StoppedAndExchangeRunsAreKeptToo) {
  client->list = [](std::int64_t) { return Ok(PrizeList({})); };
  auto c = Cfg(2);
  c.Loops = 100000;
  ASSERT_TRUE(app->StartMonitor(c));
  ASSERT_TRUE(Eventually([&] {
    auto runs = app->ListRuns(1);
    return runs && !runs->empty() && runs->front().calls > 10;
  }));
  app->StopMonitor();
  auto run = Ended();
  EXPECT_EQ(run.outcome, std::optional<std::string>("stopped"));

  client->exchange = [](std::int64_t uid, std::int32_t) {
    if (uid == 1002) return Err<huya::ScoreExchangePrizeResp>("timeout");
    return Ok(ExchangeResp(500, "库存不足"));
  };
  ASSERT_TRUE(app->Exchange(Cfg(2)));
  run = Ended(run.id);
  EXPECT_EQ(run.start.kind, "exchange");
  EXPECT_EQ(run.outcome, std::optional<std::string>("none"));
  auto calls = app->RunAttempts(run.id);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 2u);
  // Kept as answered: either may come first.
  const auto failed = std::find_if(calls->begin(), calls->end(),
                                   [](const history::Call& call) { return call.uid == 1002; });
  ASSERT_NE(failed, calls->end());
  EXPECT_EQ(failed->error, "timeout");

  // With 0 kept runs nothing stays.
  c = Cfg(1);
  c.HistoryRuns = 0;
  ASSERT_TRUE(app->Exchange(c));
  EXPECT_TRUE(Eventually([&] {
    auto runs = app->ListRuns(0);
    return runs && runs->empty();
  }));
}

// A monitor's list call is kept when it is answered, not when the same
// account's exchange comes back: here that exchange hangs until the run stops.
TEST_F(AppHistoryTest, AMonitorCallIsKeptWhenItIsAnswered) {
  client->list = [](std::int64_t) { return Ok(PrizeList({Prize(5, "小黄鸭")})); };
  client->exchange = [](std::int64_t, std::int32_t) { return Ok(ExchangeResp(500, "库存不足")); };
  client->delayCall = [](std::string_view op, std::int64_t uid) {
    return op == "exchange" && uid == 1002 ? std::chrono::milliseconds(60s) : 0ms;
  };
  ASSERT_TRUE(app->StartMonitor(Cfg(2)));
  std::set<std::pair<std::int64_t, std::string>> kept;
  ASSERT_TRUE(Eventually([&] {
    auto runs = app->ListRuns(1);
    if (!runs || runs->empty()) return false;
    auto calls = app->RunAttempts(runs->front().id);
    if (!calls || calls->size() < 3) return false;
    for (const auto& call : *calls) kept.insert({call.uid, call.action});
    return true;
  }));
  EXPECT_TRUE(app->IsRunning());  // the exchange of 1002 still hangs
  EXPECT_EQ(kept, (std::set<std::pair<std::int64_t, std::string>>{
                      {1001, "list"}, {1001, "exchange"}, {1002, "list"}}));

  app->StopMonitor();
  const auto run = Ended();
  EXPECT_EQ(run.outcome, std::optional<std::string>("stopped"));
  auto calls = app->RunAttempts(run.id);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 4u);
  EXPECT_EQ(calls->back().uid, 1002);
  EXPECT_EQ(calls->back().action, "exchange");
  EXPECT_EQ(calls->back().error, kContextCanceled);
}

// A one-shot exchange is begun before its calls leave and keeps each call as
// the service answers it: with one account hanging, the run is listed as
// going on with the other account's call already in it.
TEST_F(AppHistoryTest, AnExchangeRunKeepsEachCallAsItIsAnswered) {
  client->exchange = [](std::int64_t, std::int32_t) { return Ok(ExchangeResp(500, "库存不足")); };
  client->delayCall = [](std::string_view, std::int64_t uid) {
    return uid == 1001 ? std::chrono::milliseconds(3s) : 0ms;
  };
  std::atomic<bool> returned{false};
  std::jthread exchange([&] {
    EXPECT_TRUE(app->Exchange(Cfg(2)));
    returned = true;
  });
  std::optional<history::Run> going;
  ASSERT_TRUE(Eventually([&] {
    auto runs = app->ListRuns(1);
    if (!runs || runs->empty() || runs->front().calls < 1) return false;
    going = runs->front();
    return true;
  }));
  EXPECT_FALSE(returned) << "the run was kept only once every account had returned";
  EXPECT_EQ(going->start.kind, "exchange");
  EXPECT_FALSE(going->outcome);  // still going on
  exchange.join();

  const auto run = Ended();
  EXPECT_EQ(run.id, going->id);
  EXPECT_EQ(run.outcome, std::optional<std::string>("none"));
  auto calls = app->RunAttempts(run.id);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].uid, 1002);  // in the order they were answered
  EXPECT_EQ((*calls)[1].uid, 1001);
  EXPECT_GE((*calls)[1].rttMs, 3000);
}

// What a user would call the run: failed when the service answered nothing at
// all and no one stopped it; an answer without a grant is no failure.
TEST_F(AppHistoryTest, AMonitorRunThatGotNoAnswerFailed) {
  struct Case {
    const char* name;
    bool listFails;
    bool stop;
    const char* outcome;
  };
  const Case cases[] = {
      {"every call fails", true, false, "failed"},
      {"answered, nothing granted", false, false, "none"},
      {"every call fails, stopped by the user", true, true, "stopped"},
  };
  std::int64_t last = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    client->list = [fails = k.listFails](std::int64_t) {
      return fails ? Err<huya::GetActPrizeListResp>("connection refused") : Ok(PrizeList({}));
    };
    auto c = Cfg(2);
    c.Loops = k.stop ? 100000 : 3;
    ASSERT_TRUE(app->StartMonitor(c));
    if (k.stop) {
      ASSERT_TRUE(Eventually([&] {
        auto runs = app->ListRuns(1);
        return runs && !runs->empty() && runs->front().id > last && runs->front().calls > 4;
      }));
      app->StopMonitor();
    }
    ASSERT_TRUE(Eventually([&] { return !app->IsRunning(); }));
    const auto run = Ended(last);
    EXPECT_EQ(run.outcome, std::optional<std::string>(k.outcome));
    last = run.id;
  }
}

// The one-shot exchange keeps when each call went out and how long it took,
// and the page is told of the kept run.
TEST_F(AppHistoryTest, ExchangeCallsCarryTheirTiming) {
  client->exchange = [](std::int64_t, std::int32_t) { return Ok(ExchangeResp(500, "库存不足")); };
  client->delay = [](std::int64_t) { return 20ms; };
  auto c = Cfg(2);
  c.Concurrency = 1;  // one after the other: the second goes out after the first came back
  ASSERT_TRUE(app->Exchange(c));
  const auto run = Ended();
  auto calls = app->RunAttempts(run.id);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 2u);
  std::sort(calls->begin(), calls->end(),
            [](const auto& a, const auto& b) { return a.sentAtMs < b.sentAtMs; });
  EXPECT_GE((*calls)[0].sentAtMs, 0);
  for (const auto& call : *calls) EXPECT_GE(call.rttMs, 20) << call.uid;
  EXPECT_GE((*calls)[1].sentAtMs, (*calls)[0].sentAtMs + (*calls)[0].rttMs);
  EXPECT_EQ(run.firstSentMs, std::optional((*calls)[0].sentAtMs));
  ASSERT_TRUE(run.firstAnsweredMs);
  EXPECT_NEAR(*run.firstAnsweredMs, (*calls)[0].sentAtMs + (*calls)[0].rttMs, 0.0011);
  EXPECT_TRUE(Eventually([&] { return !emitter->Of(app::kEventHistoryChanged).empty(); }));
}

// The page's history operations read on threads of their own, never the
// control calls' (停止 must not wait behind a slow read), and 导出 with no
// run id, as the page calls it (no argument at all, or null), is the latest
// run.
TEST_F(AppHistoryTest, HistoryReadsHaveTheirOwnLaneAndExportWithoutAnIdIsTheLatestRun) {
  client->list = [](std::int64_t) { return Ok(PrizeList({Prize(5, "小黄鸭")})); };
  client->exchange = [](std::int64_t, std::int32_t) { return Ok(ExchangeResp(500, "库存不足")); };
  ASSERT_TRUE(app->StartMonitor(Cfg(2)));
  ASSERT_TRUE(Eventually([&] { return !app->IsRunning(); }));
  const auto latest = app->ExportAttempts();
  ASSERT_GT(latest.Rows, 0u);

  std::map<std::string, const app::Binding*> byName;
  const auto bindings = app::Bindings(*app);
  for (const auto& b : bindings) byName[b.name] = &b;
  for (const char* name : {"ListRuns", "RunAttempts", "ExportAttempts"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(byName.at(name)->kind, app::CallKind::History);
  }
  const auto& exportCall = *byName.at("ExportAttempts");
  EXPECT_EQ(exportCall.arity - exportCall.optional, 0u);  // the shell accepts []
  for (const auto& args : {nlohmann::json::array(), nlohmann::json::array({nullptr})}) {
    SCOPED_TRACE(args.dump());
    auto out = exportCall.call(args);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["rows"], latest.Rows);
    EXPECT_EQ((*out)["csv"], latest.CSV);
  }
}

// No history, whether never opened or opened without a file: reading it fails
// the same way from the facade and from the record itself.
using AppHistoryOffTest = AppFixture;

TEST_F(AppHistoryOffTest, ReadingAnAbsentHistoryIsOneError) {
  auto errorOf = [](const auto& r) { return r ? Error(ErrorCode::kUnknown, "<read>") : r.error(); };
  auto off = history::History::Open({});
  ASSERT_FALSE(off->Enabled());
  std::vector<Error> errors{errorOf(app->ListRuns(1)), errorOf(app->RunAttempts(1)),
                            errorOf(off->ListRuns(1)), errorOf(off->RunAttempts(1))};
  app->OpenHistory({});
  errors.push_back(errorOf(app->ListRuns(1)));
  for (const auto& err : errors) {
    EXPECT_EQ(err.message, "历史记录未开启");
    EXPECT_TRUE(err.Is(ErrorCode::kUnavailable));
  }
}

}  // namespace
}  // namespace quillot::testing
