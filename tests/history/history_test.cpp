// The history store: what it keeps, in what order, for how long.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "scratch.hpp"

namespace quillot::testing {
namespace {

using history::History;

// Every run in this file starts from these fixed values, and only the name changes between runs.
// The first test expects them back in the listed JSON (kind, started_at, start_at, sid, pid,
// accounts), so changing a field here means changing that expected text too.
history::RunStart Start(std::string name = "小黄鸭") {
  history::RunStart s;
  s.kind = history::kKindMonitor;
  s.startedAt = 1'700'000'000'000;
  s.startAt = 1'700'000'060'000;
  s.transport = "wss";
  s.sid = 9001;
  s.pid = 12889;
  s.name = std::move(name);
  s.accounts = 2;
  s.settings = R"({"loops":2})";
  return s;
}

TEST(History, KeepsARunAndItsCallsInOrder) {
  Scratch scratch;
  std::vector<std::string> log;
  auto h = History::Open(Opts(scratch.File(), &log));
  ASSERT_TRUE(h->Enabled());
  EXPECT_TRUE(log.empty());

  const auto run = h->BeginRun(Start());
  // A handle of 0 means no run was begun; the test with a bound of 0 expects exactly that from
  // BeginRun.
  ASSERT_NE(run, 0u);
  h->AddCall(run, CallRow(1, 1001));
  auto ex = CallRow(1, 1001, "exchange");
  ex.pid = 12889;
  ex.msg = "兑换成功";
  ex.sentAtMs = 3.456;
  ex.rttMs = 0.789;
  ex.granted = true;
  h->AddCall(run, ex);
  // Enough rows for several batches.
  for (int i = 0; i < 1200; ++i) h->AddCall(run, CallRow(2, 1002 + i));
  // Each read in these tests comes after a Flush, so calls still queued for the writer are stored
  // before ListRuns or RunAttempts look.
  h->Flush();

  // While it goes on, its counts are live and it has no outcome.
  auto runs = h->ListRuns(0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_FALSE((*runs)[0].outcome);
  // 1202 is the two loop-1 rows plus the 1200 loop-2 rows. The counts are read while the run is
  // still open, before EndRun.
  EXPECT_EQ((*runs)[0].calls, 1202);
  // The one expected grant is ex, the row built with granted set to true.
  EXPECT_EQ((*runs)[0].grants, 1);

  history::RunEnd end;
  end.outcome = history::kOutcomeGranted;
  end.endedAt = 1'700'000'061'000;
  end.clockOffsetMs = -12.5;
  end.clockUncertaintyMs = 1.25;
  // What the caller measured gives way to the kept calls, so the run and its
  // calls never disagree.
  end.firstSentMs = -0.4;
  h->EndRun(run, end);
  h->Flush();

  runs = h->ListRuns(0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  // Comparing dumps of ordered_json checks the key order as well as the values. Parsing the
  // expected text first removes its line breaks and spacing. Settings are not among the listed
  // keys, even though Start sets them.
  const auto j = nlohmann::ordered_json((*runs)[0]);
  EXPECT_EQ(j.dump(),
            nlohmann::ordered_json::parse(R"({"id":1,"kind":"monitor","started_at":1700000000000,
              "start_at":1700000060000,"transport":"wss","sid":9001,"pid":12889,"name":"小黄鸭",
              "accounts":2,"clock_offset_ms":-12.5,"clock_uncertainty_ms":1.25,
              "first_sent_ms":0.125,"first_answered_ms":1.625,"grants":1,"calls":1202,
              "outcome":"granted","ended_at":1700000061000,"incomplete":false,"lost_calls":0})")
                .dump());

  // RunAttempts takes the run's id, which is 1 as the first run in a new file, not the handle; the
  // next test gets the id through RunId.
  auto calls = h->RunAttempts(1);
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1202u);
  // seq counts from 1 in the order AddCall was made, across all 1202 rows.
  for (std::size_t i = 0; i < calls->size(); ++i) EXPECT_EQ((*calls)[i].seq, std::int64_t(i + 1));
  // In a call row, granted is written as the integer 1 rather than a JSON boolean, and error_code
  // is an empty string when no code was set.
  EXPECT_EQ(nlohmann::ordered_json((*calls)[1]).dump(),
            R"({"run_id":1,"seq":2,"loop":1,"uid":1001,"action":"exchange","pid":12889,)"
            R"("status":200,"msg":"兑换成功","sent_at_ms":3.456,"rtt_ms":0.789,"error":"",)"
            R"("granted":1,"error_code":""})");
  // The last row is loop-2 iteration 1199, so its uid is 1002 + 1199.
  EXPECT_EQ((*calls)[1201].uid, 1002 + 1199);

  // An id with no run is an error, not an empty list. The error is kInvalidInput, and its message
  // contains the id.
  auto unknown = h->RunAttempts(99);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrorCode::kInvalidInput));
  EXPECT_NE(unknown.error().message.find("99"), std::string::npos);

  // The file as the user finds it.
  struct stat st {};
  // Masking with 0777 drops the file-type bits, so only the permission bits are compared: 0600 for
  // the file and 0700 for its directory.
  ASSERT_EQ(::stat(scratch.File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(scratch.File().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The History is destroyed before Query opens the file directly, so these checks see the file as
  // History left it on close. user_version 2 is the version the two upgrade tests also expect
  // after opening a version-1 file.
  h.reset();
  EXPECT_EQ(Query(scratch.File(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(Query(scratch.File(), "PRAGMA user_version"), std::vector<std::string>{"2"});
  EXPECT_EQ(Query(scratch.File(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A call keeps its error's code beside its text; a file kept before codes
// were gains the column, its rows whole and without a code.
TEST(History, KeepsTheErrorCodeAndTakesUpAnOlderFile) {
  Scratch scratch;
  // The directory is created by hand with owner-only rights, the mode the first test expects
  // History to give it.
  std::filesystem::create_directories(scratch.File().parent_path());
  std::filesystem::permissions(scratch.File().parent_path(), std::filesystem::perms::owner_all);
  // The first version's tables, with one call in them.
  const char* kFirstVersion =
      "CREATE TABLE runs (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,"
      " started_at INTEGER NOT NULL, start_at INTEGER, transport TEXT NOT NULL DEFAULT '',"
      " sid INTEGER NOT NULL DEFAULT 0, pid INTEGER NOT NULL DEFAULT 0,"
      " name TEXT NOT NULL DEFAULT '', accounts INTEGER NOT NULL DEFAULT 0,"
      " settings TEXT NOT NULL DEFAULT '{}', clock_offset_ms REAL, clock_uncertainty_ms REAL,"
      " first_sent_ms REAL, first_answered_ms REAL, grants INTEGER NOT NULL DEFAULT 0,"
      " calls INTEGER NOT NULL DEFAULT 0, outcome TEXT, ended_at INTEGER,"
      " owner_pid INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE attempts (run_id INTEGER NOT NULL REFERENCES runs (id) ON DELETE CASCADE,"
      " seq INTEGER NOT NULL, loop INTEGER NOT NULL, uid INTEGER NOT NULL,"
      " action TEXT NOT NULL, pid INTEGER NOT NULL, status INTEGER NOT NULL,"
      " msg TEXT NOT NULL, sent_at_ms REAL NOT NULL, rtt_ms REAL NOT NULL,"
      " error TEXT NOT NULL, granted INTEGER NOT NULL, PRIMARY KEY (run_id, seq))"
      " WITHOUT ROWID;"
      "INSERT INTO runs (kind, started_at, outcome, ended_at) VALUES ('monitor', 1, 'none', 2);"
      "INSERT INTO attempts VALUES (1, 1, 1, 1001, 'list', 0, 0, '', 1, 1, 'context canceled', 0);"
      "PRAGMA user_version = 1;";
  // The version-1 schema is written with raw sqlite. Its attempts table has no error_code column,
  // and its runs table has no owner_start.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(scratch.File().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, kFirstVersion, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
  std::filesystem::permissions(scratch.File(), std::filesystem::perms(0600));

  std::vector<std::string> log;
  auto h = History::Open(Opts(scratch.File(), &log));
  ASSERT_TRUE(h->Enabled());
  EXPECT_TRUE(log.empty());
  // The row stored before the upgrade comes back whole, with errorCode empty.
  auto old = h->RunAttempts(1);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0].error, "context canceled");
  EXPECT_EQ((*old)[0].errorCode, "");

  const auto run = h->BeginRun(Start());
  auto cut = CallRow(1, 1002, "exchange");
  cut.error = "POST https://x/: context canceled";
  cut.errorCode = "canceled";
  h->AddCall(run, cut);
  h->Flush();
  // RunId turns the handle into the stored id, which here follows the existing run 1.
  auto calls = h->RunAttempts(h->RunId(run));
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].errorCode, "canceled");
  EXPECT_EQ(nlohmann::ordered_json((*calls)[0])["error_code"], "canceled");
  h.reset();
  EXPECT_EQ(Query(scratch.File(), "PRAGMA user_version"), std::vector<std::string>{"2"});
}

// A file written by the previous version keeps every run; its run left open
// by a process that is gone (no start time was kept then) is interrupted.
TEST(History, AnOlderFileIsBroughtUpToDateWithItsRuns) {
  Scratch scratch;
  std::filesystem::create_directories(scratch.File().parent_path());
  // The child exits at once and waitpid reaps it, so its pid belongs to no live process. It
  // becomes the owner of the run left open below.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  std::ofstream(scratch.File()).flush();  // an empty file is an empty database
  Query(scratch.File(), R"(CREATE TABLE runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, started_at INTEGER NOT NULL,
    start_at INTEGER, transport TEXT NOT NULL DEFAULT '', sid INTEGER NOT NULL DEFAULT 0,
    pid INTEGER NOT NULL DEFAULT 0, name TEXT NOT NULL DEFAULT '',
    accounts INTEGER NOT NULL DEFAULT 0, settings TEXT NOT NULL DEFAULT '{}',
    clock_offset_ms REAL, clock_uncertainty_ms REAL, first_sent_ms REAL, first_answered_ms REAL,
    grants INTEGER NOT NULL DEFAULT 0, calls INTEGER NOT NULL DEFAULT 0, outcome TEXT,
    ended_at INTEGER, owner_pid INTEGER NOT NULL DEFAULT 0))");
  Query(scratch.File(), R"(CREATE TABLE attempts (
    run_id INTEGER NOT NULL REFERENCES runs (id) ON DELETE CASCADE, seq INTEGER NOT NULL,
    loop INTEGER NOT NULL, uid INTEGER NOT NULL, action TEXT NOT NULL, pid INTEGER NOT NULL,
    status INTEGER NOT NULL, msg TEXT NOT NULL, sent_at_ms REAL NOT NULL, rtt_ms REAL NOT NULL,
    error TEXT NOT NULL, granted INTEGER NOT NULL, PRIMARY KEY (run_id, seq)) WITHOUT ROWID)");
  // Run 1 is finished, with outcome granted and owned by pid 1. It must keep its outcome after the
  // upgrade.
  Query(scratch.File(),
        "INSERT INTO runs (kind, started_at, outcome, calls, ended_at, owner_pid)"
        " VALUES ('monitor', 1, 'granted', 0, 2, 1)");
  // Run 2 has no outcome and its owner is the reaped child, so opening the file marks it
  // interrupted.
  Query(scratch.File(), "INSERT INTO runs (kind, started_at, owner_pid) VALUES ('exchange', 3, " +
                            std::to_string(gone) + ")");
  // Run 2's one call was sent at 4.5 with an rtt of 1.25 and was granted. The expected figures
  // follow from it: grants 1, firstSentMs 4.5, firstAnsweredMs 4.5 + 1.25 = 5.75.
  Query(scratch.File(),
        "INSERT INTO attempts VALUES (2, 1, 1, 7, 'exchange', 5, 200, 'ok', 4.5, 1.25, '', 1)");
  Query(scratch.File(), "PRAGMA user_version = 1");

  auto h = History::Open(Opts(scratch.File()));
  ASSERT_TRUE(h->Enabled());
  auto runs = h->ListRuns(0);
  ASSERT_TRUE(runs);
  // Runs are listed newest first, so index 0 is run 2 and index 1 is run 1.
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[1].outcome, std::optional<std::string>("granted"));
  EXPECT_EQ((*runs)[0].outcome, std::optional<std::string>("interrupted"));
  EXPECT_EQ((*runs)[0].grants, 1);
  EXPECT_EQ((*runs)[0].firstSentMs, std::optional(4.5));
  EXPECT_EQ((*runs)[0].firstAnsweredMs, std::optional(5.75));
  // Neither run lost calls, so neither is incomplete.
  for (const auto& r : *runs) EXPECT_FALSE(r.Incomplete());
  h.reset();
  EXPECT_EQ(Query(scratch.File(), "PRAGMA user_version"), std::vector<std::string>{"2"});
}

TEST(History, ListsNewestFirstWithinTheLimit) {
  Scratch scratch;
  auto h = History::Open(Opts(scratch.File()));
  for (int i = 0; i < 60; ++i) {
    auto run = h->BeginRun(Start("run" + std::to_string(i)));
    // A default RunEnd gives outcome "none".
    h->EndRun(run, {});
  }
  h->Flush();
  // A limit of 2 returns 2 runs, and 100 returns all 60. Both 0 and -1 fall back to 50. In every
  // case the first run listed is the newest, run59.
  for (auto [limit, want] :
       std::vector<std::pair<int, std::size_t>>{{2, 2}, {0, 50}, {-1, 50}, {100, 60}}) {
    auto runs = h->ListRuns(limit);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), want) << limit;
    EXPECT_EQ(runs->front().start.name, "run59");
    EXPECT_EQ(runs->front().outcome, std::optional<std::string>("none"));
  }
}

TEST(History, KeepsOnlyTheNewestRuns) {
  Scratch scratch;
  {
    // The third argument of Opts is the number of runs kept. BeginRun also gets the same bound of
    // 3.
    auto h = History::Open(Opts(scratch.File(), nullptr, 3));
    for (int i = 0; i < 5; ++i) {
      auto run = h->BeginRun(Start("run" + std::to_string(i)), 3);
      h->AddCall(run, CallRow(1, 1000 + i));
      h->EndRun(run, {});
      // Flushing inside the loop stores each run before the next one begins.
      h->Flush();
    }
    auto runs = h->ListRuns(0);
    ASSERT_TRUE(runs);
    std::vector<std::string> names;
    for (const auto& r : *runs) names.push_back(r.start.name);
    EXPECT_EQ(names, (std::vector<std::string>{"run4", "run3", "run2"}));
  }
  // Their calls went with them.
  EXPECT_EQ(Query(scratch.File(), "SELECT count(*) FROM attempts"), std::vector<std::string>{"3"});
  // A smaller bound applies at the next start, and 0 keeps nothing at all.
  {
    auto h = History::Open(Opts(scratch.File()));  // no bound given: nothing goes
    EXPECT_EQ(h->ListRuns(0)->size(), 3u);
  }
  {
    // A bound of 1 given at open cuts the three kept runs down to the newest one.
    auto h = History::Open(Opts(scratch.File(), nullptr, 1));
    EXPECT_EQ(h->ListRuns(0)->size(), 1u);
  }
  {
    // A bound of 0 clears the file when it opens. BeginRun then returns handle 0, and no run
    // appears even after a flush.
    auto h = History::Open(Opts(scratch.File(), nullptr, 0));
    EXPECT_TRUE(h->ListRuns(0)->empty());
    EXPECT_EQ(h->BeginRun(Start(), 0), 0u);
    h->Flush();
    EXPECT_TRUE(h->ListRuns(0)->empty());
  }
  // No calls are left once their runs are gone.
  EXPECT_EQ(Query(scratch.File(), "SELECT count(*) FROM attempts"), std::vector<std::string>{"0"});
}

// A reader told of a change sees it at once: the page lists runs when told.
// Calls alone change no run's place in the list and tell no one.
TEST(History, TellsOfBegunEndedAndRemovedRunsOnceTheyAreReadable) {
  Scratch scratch;
  auto h = History::Open(Opts(scratch.File()));
  std::vector<std::string> seen;  // what a reader saw when told: "name:outcome"
  // The callback reads the list itself, so each entry records what was readable at the moment it
  // was told.
  h->OnChanged([&] {
    auto runs = h->ListRuns(0);
    std::string s;
    for (const auto& r : runs.value_or(std::vector<history::Run>{}))
      s += r.start.name + ":" + r.outcome.value_or("-") + " ";
    seen.push_back(s);
  });

  const auto run = h->BeginRun(Start("a"), 1);
  h->Flush();
  h->AddCall(run, CallRow(1, 1001));
  h->Flush();
  h->EndRun(run, {});
  h->Flush();
  h->BeginRun(Start("b"), 1);  // the bound of one removes "a"
  h->Flush();
  // Three notices are expected. Beginning "a" shows it without an outcome ("-"), and ending it
  // shows "none". Beginning "b" also removes "a" and gives only one notice, "b:- ". The AddCall
  // gives no notice.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:- ", "a:none ", "b:- "}));
}

}  // namespace
}  // namespace quillot::testing
