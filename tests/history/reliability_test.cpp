// The history when writing fails: a lock held past the busy timeout, a
// batch that never lands, a full queue, an exit while the writer is stuck,
// and runs whose process is gone.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "history/owner.hpp"
#include "scratch.hpp"

namespace quillot::testing {
namespace {

using history::History;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

History::Options Quick(const fs::path& file, SafeLog& log) {
  auto o = Opts(file);
  o.log = log.Sink();
  o.busyTimeout = 100ms;
  return o;
}

TEST(HistoryReliability, ABatchHeldUpByAnotherInstanceIsTriedAgainAndLands) {
  Scratch scratch;
  SafeLog log;
  auto h = History::Open(Quick(scratch.File(), log));
  ASSERT_TRUE(h->Enabled());
  const auto run = h->BeginRun({});
  h->AddCall(run, CallRow(1, 1));
  h->Flush();
  {
    WriteLock lock(scratch.File());
    for (int i = 2; i <= 11; ++i) h->AddCall(run, CallRow(1, i));
    h->EndRun(run, {});
    // Released once the writer has failed at least once.
    ASSERT_TRUE(WaitFor([&] { return log.Count("稍后重试") >= 1; })) << log.Joined();
  }
  h->Flush();
  auto runs = h->ListRuns(0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].calls, 11);
  EXPECT_EQ((*runs)[0].outcome, std::optional<std::string>("none"));
  EXPECT_FALSE((*runs)[0].Incomplete());
  EXPECT_EQ(log.Count("未保存"), 0u) << log.Joined();
  auto calls = h->RunAttempts((*runs)[0].id);
  ASSERT_TRUE(calls);
  for (std::size_t i = 0; i < calls->size(); ++i) {
    EXPECT_EQ((*calls)[i].seq, std::int64_t(i + 1));  // no gap left by the failed tries
    EXPECT_EQ((*calls)[i].uid, std::int64_t(i + 1));
  }
}

// Whether the run's start was written before the failure or was in the
// failed batch itself, the run is kept, goes on, and says it is incomplete.
TEST(HistoryReliability, ABatchThatNeverLandsMarksItsRunIncomplete) {
  for (const bool begunBefore : {true, false}) {
    SCOPED_TRACE(begunBefore ? "begun before the lock" : "begun while locked");
    Scratch scratch;
    SafeLog log;
    auto o = Quick(scratch.File(), log);
    o.busyTimeout = 50ms;
    o.attempts = 3;
    o.retryDelay = 20ms;
    auto h = History::Open(o);
    history::RunHandle run = 0;
    if (begunBefore) {
      run = h->BeginRun({});
      h->AddCall(run, CallRow(1, 1));
      h->Flush();
    }
    {
      WriteLock lock(scratch.File());
      if (!begunBefore) run = h->BeginRun({});
      for (int i = 0; i < 10; ++i) h->AddCall(run, CallRow(2, 100 + i));
      h->Flush();  // returns once the writer has given up
    }
    for (int i = 0; i < 5; ++i) h->AddCall(run, CallRow(3, 200 + i));
    h->EndRun(run, {});
    h->Flush();

    auto runs = h->ListRuns(0);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    const auto& r = (*runs)[0];
    EXPECT_EQ(r.outcome, std::optional<std::string>("none"));
    EXPECT_TRUE(r.Incomplete());
    EXPECT_EQ(r.lostCalls, 10);
    EXPECT_EQ(r.calls, (begunBefore ? 1 : 0) + 5);
    EXPECT_EQ(nlohmann::ordered_json(r)["incomplete"], true);
    // Every failed try is said, not only the first of the session.
    EXPECT_GE(log.Count("历史记录写入失败"), 3u) << log.Joined();
    EXPECT_GE(log.Count("这些运行标为不完整"), 1u) << log.Joined();
  }
}

TEST(HistoryReliability, TheQueueIsBoundedInBytesAndDropsAreCounted) {
  Scratch scratch;
  SafeLog log;
  auto o = Opts(scratch.File());
  o.log = log.Sink();
  o.busyTimeout = 60s;  // the writer stalls on the lock until it is released
  o.maxQueuedBytes = 64 << 10;
  auto h = History::Open(o);
  const auto run = h->BeginRun({});
  h->Flush();
  constexpr int kCalls = 2000;
  {
    WriteLock lock(scratch.File());
    for (int i = 0; i < kCalls; ++i) {
      auto c = CallRow(1, i);
      c.msg.assign(1024, 'x');
      h->AddCall(run, std::move(c));
    }
    EXPECT_GT(h->DroppedCalls(), 0u);
    EXPECT_GE(log.Count("历史记录写入跟不上, 部分记录未保存"), 1u) << log.Joined();
  }
  h->EndRun(run, {});
  h->Flush();
  const auto dropped = static_cast<std::int64_t>(h->DroppedCalls());
  auto runs = h->ListRuns(0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].calls + dropped, kCalls);
  EXPECT_LT((*runs)[0].calls, kCalls / 2);
  EXPECT_EQ((*runs)[0].lostCalls, dropped);
  EXPECT_EQ(log.Count("(本次共 " + std::to_string(dropped) + " 条)"), 1u) << log.Joined();
}

TEST(HistoryReliability, ExitWaitsBoundedForAStalledWriterAndSaysWhatIsLost) {
  Scratch scratch;
  SafeLog log;
  auto o = Opts(scratch.File());
  o.log = log.Sink();
  o.busyTimeout = 120s;  // far beyond any bound the test allows
  auto h = History::Open(o);
  const auto run = h->BeginRun({});
  h->Flush();
  WriteLock lock(scratch.File());
  for (int i = 0; i < 3; ++i) h->AddCall(run, CallRow(1, i));
  h->EndRun(run, {});
  const auto began = std::chrono::steady_clock::now();
  h.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(log.Count("未保存 3 条调用 (1 次运行)"), 1u) << log.Joined();
  lock.Release();
  EXPECT_EQ(Query(scratch.File(), "SELECT count(*) FROM attempts"), std::vector<std::string>{"0"});
  EXPECT_EQ(Query(scratch.File(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Runs left open, told apart by their owner's id and start time; the dead
// ones get their figures back from their calls.
TEST(HistoryReliability, ADeadRunIsKnownByItsProcessIdAndStartTime) {
  using history::detail::ProcessStart;
  const pid_t parent = ::getppid();
  const auto parentStart = ProcessStart(parent);
  ASSERT_TRUE(parentStart);
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  const auto goneStart = ProcessStart(gone);  // a zombie still has its entry
  ASSERT_TRUE(goneStart);
  ::waitpid(gone, nullptr, 0);

  struct Case {
    const char* what;
    pid_t pid;
    std::int64_t start;
    bool interrupted;
  };
  const std::vector<Case> cases = {
      {"its id now another process's", parent, *parentStart + 1, true},
      {"its process is gone", gone, *goneStart, true},
      {"its process lives", parent, *parentStart, false},
      {"this process's own", ::getpid(), history::detail::OwnStart(), false},
  };
  Scratch scratch;
  {
    auto h = History::Open(Opts(scratch.File()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
      history::RunStart s;
      s.accounts = 1;
      const auto run = h->BeginRun(s);
      auto a = CallRow(1, 7, "list");
      a.sentAtMs = 2.125;
      a.rttMs = 1.5;
      auto b = CallRow(1, 8, "exchange");
      b.sentAtMs = 1.1071;
      b.rttMs = 9.0;
      b.error = "timeout";
      b.granted = false;
      auto c = CallRow(2, 7, "exchange");
      c.sentAtMs = 3.0;
      c.rttMs = 0.25;
      c.granted = true;
      for (auto call : {a, b, c}) h->AddCall(run, call);
    }
    h->Flush();
  }
  for (std::size_t i = 0; i < cases.size(); ++i)
    Query(scratch.File(), "UPDATE runs SET owner_pid = " + std::to_string(cases[i].pid) +
                              ", owner_start = " + std::to_string(cases[i].start) +
                              " WHERE id = " + std::to_string(i + 1));

  auto h = History::Open(Opts(scratch.File()));
  auto runs = h->ListRuns(0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), cases.size());
  for (const auto& r : *runs) {
    const auto& c = cases[static_cast<std::size_t>(r.id - 1)];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(r.outcome.has_value(), c.interrupted);
    if (!c.interrupted) continue;
    EXPECT_EQ(r.outcome, std::optional<std::string>("interrupted"));
    EXPECT_EQ(r.calls, 3);
    EXPECT_EQ(r.grants, 1);
    EXPECT_EQ(r.start.accounts, 2);
    EXPECT_EQ(r.firstSentMs, std::optional(1.1071));          // the earliest call, exact
    EXPECT_EQ(r.firstAnsweredMs, std::optional(3.0 + 0.25));  // the earliest answer
  }
}

}  // namespace
}  // namespace quillot::testing
