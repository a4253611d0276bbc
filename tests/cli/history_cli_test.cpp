// `quillot history` as a user runs it, and the history of a real program run
// against the simulated service that is killed with SIGKILL in the middle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "program_run.hpp"
#include "support/sim.hpp"

namespace quillot::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::Sim;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Every cookie line carries this marker as a secret field. run() expects it on neither stdout nor
// stderr, and the killed-run test expects it nowhere in the history file's bytes.
constexpr const char* kCanary = "CANARY-COOKIE-hist-81d2";

Sim* TheSim() {
  return Sim::Shared();
}

// The simulator's accounts with points start at 1001.
std::string Cookies(int n, int first = 1001) {
  // One line per account, with uids counting up from `first`. Cookies(2) gives 1001 and 1002, the
  // two uids the kill cases name.
  std::string text;
  for (int i = 0; i < n; ++i)
    text += "yyuid=" + std::to_string(first + i) + "; guid=g; secret=" + kCanary + "\n";
  return text;
}

// The first column of every row, as text.
std::vector<std::string> Query(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  // There is no create flag, so a missing file yields an empty vector rather than a new database.
  // A failed prepare also returns whatever rows were read, which is none.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(st, 0);
        // A NULL column becomes the text "NULL", so a row is never dropped.
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
    sqlite3_finalize(st);
  }
  // This runs even when opening failed, because SQLite may still have handed back a handle that
  // must be released.
  sqlite3_close(db);
  return out;
}

class HistoryCliTest : public ::testing::Test {
 protected:
  // Each test resets the shared simulator and gets its own directory. The directory is named from
  // the pid and the test name, and is cleared first in case an earlier crashed run left files
  // behind.
  void SetUp() override {
    sim = TheSim();
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(sim->Reset());
    dir = fs::temp_directory_path() /
          ("quillot-history-cli-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, const std::string& text) {
    const auto path = dir / name;
    std::ofstream(path) << text;
    // Settings and cookie files are made readable and writable by the owner only.
    fs::permissions(path, fs::perms(0600));
    return path.string();
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    // XDG_DATA_HOME points into the test directory, so the program's history file lands at the
    // path db() returns, data/quillot/history.db.
    return {{"QUILLOT_RPC_ENDPOINT", sim->Endpoint()}, {"XDG_DATA_HOME", (dir / "data").string()}};
  }
  ProgramResult run(std::vector<std::string> args) {
    ProgramRun r(std::move(args));
    r.env = env();
    auto res = RunProgram(QUILLOT_EXE, r);
    // Every run, whatever its arguments, is checked for the canary on both streams.
    EXPECT_EQ(res.out.find(kCanary), std::string::npos);
    EXPECT_EQ(res.err.find(kCanary), std::string::npos);
    return res;
  }
  fs::path db() const { return dir / "data" / "quillot" / "history.db"; }

  Sim* sim = nullptr;
  fs::path dir;
};

// This formats the exit status and both streams for failure messages.
std::string Trace(const ProgramResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// With the data directory still empty, history must say no runs are kept. After one monitor and
// one exchange run, the listing, limit, per-run calls and each output format are checked. Then
// several bad argument sets are tried.
TEST_F(HistoryCliTest, ListsRunsAndShowsTheCallsOfOne) {
  const auto s =
      write("s.json", Json{{"sid", 100}, {"pid", 1}, {"loops", 2}, {"delayMs", 50}}.dump());
  const auto c = write("c.txt", Cookies(2));
  auto res = run({"history"});
  EXPECT_EQ(res.status, 0) << Trace(res);
  EXPECT_EQ(res.out, "no runs kept\n");
  // The exchange is only required not to hang (status -1), since its outcome depends on stock the
  // monitor may already have used up.
  ASSERT_EQ(run({"run", "monitor", "--settings", s, "--cookies", c}).status, 0);
  // The stock is gone by now: the exchange runs all the same, and is kept.
  EXPECT_NE(run({"run", "exchange", "--settings", s, "--cookies", c}).status, -1);

  res = run({"history", "--json"});
  ASSERT_EQ(res.status, 0) << Trace(res);
  auto runs = Json::parse(res.out);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["kind"], "exchange");  // newest first
  EXPECT_EQ(runs[1]["kind"], "monitor");
  EXPECT_EQ(runs[1]["outcome"], "granted");
  EXPECT_EQ(runs[1]["accounts"], 2);
  EXPECT_FALSE(runs[0].contains("settings"));
  const auto monitorId = runs[1]["id"].get<std::int64_t>();

  res = run({"history", "--limit", "1"});
  ASSERT_EQ(res.status, 0) << Trace(res);
  EXPECT_NE(res.out.find("exchange"), std::string::npos) << res.out;
  EXPECT_EQ(res.out.find("monitor"), std::string::npos) << res.out;
  res = run({"history"});
  ASSERT_EQ(res.status, 0) << Trace(res);
  EXPECT_NE(res.out.find("granted"), std::string::npos) << res.out;

  res = run({"history", std::to_string(monitorId), "--json"});
  ASSERT_EQ(res.status, 0) << Trace(res);
  auto calls = Json::parse(res.out);
  ASSERT_GE(calls.size(), 2u);
  // The calls of a run are numbered 1, 2, 3 and so on in order, with no gaps.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i]["seq"], i + 1);
  EXPECT_EQ(calls[0]["action"], "list");

  res = run({"history", std::to_string(monitorId)});
  ASSERT_EQ(res.status, 0) << Trace(res);
  EXPECT_NE(res.out.find("rtt ms"), std::string::npos) << res.out;

  res = run({"history", std::to_string(monitorId), "--csv"});
  ASSERT_EQ(res.status, 0) << Trace(res);
  // The CSV begins with a UTF-8 byte-order mark, and its header line ends in CRLF.
  EXPECT_TRUE(
      res.out.starts_with("\xEF\xBB\xBFloop,uid,action,pid,status,msg,sentAtMs,rttMs,error\r\n"))
      << res.out;

  struct Bad {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Each bad invocation must exit with 2 and name the offending argument on stderr. The five cases
  // are an unknown run id, a non-numeric limit, --csv without a run id, --json together with
  // --csv, and an unknown flag.
  for (const auto& b : std::vector<Bad>{{{"history", "999"}, 2, "999"},
                                        {{"history", "--limit", "x"}, 2, "--limit"},
                                        {{"history", "--csv"}, 2, "--csv"},
                                        {{"history", "1", "--json", "--csv"}, 2, "--json"},
                                        {{"history", "--what"}, 2, "--what"}}) {
    res = run(b.args);
    EXPECT_EQ(res.status, b.status) << Trace(res);
    EXPECT_NE(res.err.find(b.err), std::string::npos) << Trace(res);
  }
}

// The program is killed in the middle of a 1,000-account run; every call it
// reported at least 200 ms before the kill is in the file, which is whole.
TEST_F(HistoryCliTest, AKilledRunKeepsItsAnsweredCalls) {
  const auto s =
      write("s.json",
            Json{{"sid", 100}, {"pid", 99}, {"loops", 1000}, {"delayMs", 20}, {"concurrency", 100}}
                .dump());
  const auto c = write("c.txt", Cookies(1000));
  // Only standard output is piped, for the --json events; stderr goes to /dev/null so it cannot
  // fill up and block the child.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const auto vars = env();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child sets the variables itself, because this run bypasses RunProgram so that the parent
    // can read output while the program is still running.
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDERR_FILENO);
    ::execl(QUILLOT_EXE, QUILLOT_EXE, "run", "monitor", "--settings", s.c_str(), "--cookies",
            c.c_str(), "--json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);

  // Each reported call, and when its report arrived.
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, Clock::time_point>> seen;
  std::string buffer;
  // Reads whole lines until the span ends, `enough` reports are seen, or the pipe reaches
  // end-of-file or fails. A partial last line stays in `buffer`. Lines that are not JSON parse to
  // a discarded value instead of throwing. Only monitor results with a numeric atMs are recorded,
  // keyed by (loop, uid) and paired with the time the chunk arrived.
  auto readFor = [&](Clock::duration span, std::size_t enough) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until && seen.size() < enough) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[65536];
      const auto n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) return;
      const auto now = Clock::now();
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        auto j = Json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        if (j.is_object() && j.value("event", "") == "gui:monitor-result" &&
            j["data"].value("atMs", Json()).is_number())
          seen.push_back(
              {{j["data"]["loop"].get<std::int64_t>(), j["data"]["uid"].get<std::int64_t>()}, now});
      }
    }
  };
  // Waits up to a minute for 3000 reports, then keeps reading half a second more, so the kill
  // lands in the middle of the run.
  readFor(std::chrono::seconds(60), 3000);
  ASSERT_GE(seen.size(), 3000u) << "the run did not get going";
  readFor(std::chrono::milliseconds(500), SIZE_MAX);
  const auto killedAt = Clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  std::set<std::pair<std::int64_t, std::int64_t>> kept;
  std::vector<std::string> rows = Query(db(), "SELECT loop || ' ' || uid FROM attempts");
  for (const auto& r : rows) {
    const auto space = r.find(' ');
    // Each row is "loop uid"; it is split at the space back into the same pair the reports use.
    kept.insert({std::stoll(r.substr(0, space)), std::stoll(r.substr(space + 1))});
  }
  std::size_t due = 0, missing = 0;
  for (const auto& [call, at] : seen) {
    // A report that arrived less than 200 ms before the kill is excused. One at killedAt - 150 ms
    // is skipped, while one at -250 ms counts as due and must be in the file.
    if (killedAt - at < std::chrono::milliseconds(200)) continue;
    ++due;
    if (!kept.contains(call)) ++missing;
  }
  EXPECT_GE(due, 3000u);
  EXPECT_EQ(missing, 0u) << "of " << due;
  EXPECT_EQ(Query(db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});

  // The next start marks the run as cut short.
  auto res = run({"history", "--json"});
  ASSERT_EQ(res.status, 0) << Trace(res);
  auto runs = Json::parse(res.out);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["outcome"], "interrupted");
  EXPECT_EQ(runs[0]["accounts"], 1000);
  // The file may hold calls whose reports never reached the pipe, so the count is only bounded
  // from below.
  EXPECT_GE(runs[0]["calls"].get<std::size_t>(), due);
  // The raw file bytes are scanned, so the canary must not appear even in a column this test does
  // not query.
  std::ifstream in(db(), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(bytes.find(kCanary), std::string::npos);
}

// Killed 200 ms after the service answered, with one account's exchange
// hanging: every call the service answered by then is in the file, and so
// is its run, still going on. Timed from the simulator's own log of each
// call (its receipt on CLOCK_MONOTONIC, the clock of steady_clock; a call
// with no fault is answered at once), not from what the program reports.
struct KillCase {
  const char* name;
  std::string op;
  std::string kind;
  // The calls the service answers, "uid function"; 1002's exchange hangs.
  std::set<std::string> answered;
  // The kept calls expected, "uid action".
  std::set<std::string> kept;
};

// Each case runs one program with uid 1002's scoreExchangePrize delayed by 30 s, and kills it 200
// ms after the service's last answer. It then compares the kept attempts and the run row with what
// the service answered.
TEST_F(HistoryCliTest, AKilledRunKeepsEveryCallTheServiceAnswered) {
  const KillCase cases[] = {
      {"a monitor run",
       "monitor",
       "monitor",
       {"1001 getActPrizeList", "1002 getActPrizeList", "1001 scoreExchangePrize"},
       {"1001 list", "1002 list", "1001 exchange"}},
      {"a one-shot exchange",
       "exchange",
       "exchange",
       {"1001 scoreExchangePrize"},
       {"1001 exchange"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The simulator and the data directory are reset per case, so the runs table holds only this
    // case's run.
    ASSERT_TRUE(sim->Reset());
    fs::remove_all(dir / "data");
    ASSERT_TRUE(sim->Fault({{"kind", "delay"},
                            {"function", "scoreExchangePrize"},
                            {"uid", 1002},
                            {"delay_ms", 30000}}));
    const auto s = write("s.json", Json{{"sid", 100},
                                        {"pid", 1},
                                        {"loops", 1},
                                        {"concurrency", 2},
                                        // The grant must not stop the run
                                        // before the other exchange leaves.
                                        {"stopAfterSuccess", false},
                                        {"transport", "http"},
                                        {"timeoutSec", 30}}
                                       .dump());
    const auto c = write("c.txt", Cookies(2));
    const auto vars = env();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // All three standard streams go to /dev/null, so the child never blocks on a pipe that nobody
    // reads.
    if (pid == 0) {
      for (const auto& [name, value] : vars) ::setenv(name.c_str(), value.c_str(), 1);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
      ::execl(QUILLOT_EXE, QUILLOT_EXE, "run", k.op.c_str(), "--settings", s.c_str(), "--cookies",
              c.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // A failed check below must not leave the program running.
    struct Reaper {
      pid_t pid;
      // After the normal kill and waitpid below, this kill fails because the child is already
      // reaped, so it is not waited for twice.
      ~Reaper() {
        if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
      }
    } reaper{pid};

    // Wait (bounded) until the service has answered every call it will and
    // holds the hanging one; the last answer is the moment to time from.
    std::int64_t lastAnswerNs = 0;
    bool hanging = false;
    std::set<std::string> answered;
    const auto until = Clock::now() + std::chrono::seconds(30);
    // Every 10 ms the whole simulator log is re-read and `answered` is rebuilt from it. A logged
    // entry with a fault marks the hanging call; every other prize call adds "uid function" and
    // raises the latest receipt time.
    while (Clock::now() < until && !(hanging && answered == k.answered)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto log = sim->Log();
      if (!log) continue;
      answered.clear();
      for (const auto& e : *log) {
        const std::string fn = e.value("function", "");
        if (fn != "getActPrizeList" && fn != "scoreExchangePrize") continue;
        if (e.contains("fault")) {
          hanging = true;
          continue;
        }
        answered.insert(std::to_string(e.value("uid", std::int64_t{0})) + " " + fn);
        lastAnswerNs = std::max(lastAnswerNs, e.value("mono_ns", std::int64_t{0}));
      }
    }
    std::string seen;
    for (const auto& a : answered) seen += a + "; ";
    ASSERT_TRUE(hanging && answered == k.answered) << "the run did not get that far: " << seen;
    // mono_ns is a CLOCK_MONOTONIC reading, so it is turned straight into a steady_clock time
    // point and compared with this process's own clock.
    const Clock::time_point answeredAt{std::chrono::nanoseconds(lastAnswerNs)};
    std::this_thread::sleep_until(answeredAt + std::chrono::milliseconds(200));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    const auto rows = Query(db(), "SELECT uid || ' ' || action FROM attempts");
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), k.kept);
    // A run with no outcome yet shows as "running"; exactly one such row, of the case's kind, is
    // expected.
    EXPECT_EQ(Query(db(), "SELECT kind || ' ' || ifnull(outcome, 'running') FROM runs"),
              std::vector<std::string>{k.kind + " running"});
    EXPECT_EQ(Query(db(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

}  // namespace
}  // namespace quillot::testing
