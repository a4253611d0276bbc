// The history when things go wrong: a broken file, a folder it cannot write,
// a second instance on the same file, a writer killed in the middle of a run.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "scratch.hpp"

namespace quillot::testing {
namespace {

using history::History;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<fs::path> BrokenFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("history.db.broken-") &&
        !e.path().string().ends_with("-wal"))
      out.push_back(e.path());
  return out;
}

TEST(HistoryFaults, ABrokenFileIsMovedAsideAndMadeAnew) {
  // A real file with its first page (the table of tables) overwritten.
  std::string damaged;
  {
    Scratch s;
    {
      auto h = History::Open(Opts(s.File()));
      h->EndRun(h->BeginRun({}), {});
    }
    damaged = ReadAll(s.File());
    for (std::size_t i = 100; i < 4096 && i < damaged.size(); ++i) damaged[i] = '\xFF';
  }
  struct Case {
    const char* what;
    std::string bytes;
  };
  for (const auto& c :
       std::vector<Case>{{"not a database", "hello, this is not SQLite\n"}, {"damaged", damaged}}) {
    SCOPED_TRACE(c.what);
    Scratch scratch;
    fs::create_directories(scratch.File().parent_path());
    std::ofstream(scratch.File(), std::ios::binary) << c.bytes;
    std::vector<std::string> log;
    auto h = History::Open(Opts(scratch.File(), &log));
    ASSERT_TRUE(h->Enabled());
    ASSERT_EQ(log.size(), 1u);
    auto broken = BrokenFiles(scratch.File().parent_path());
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_NE(log[0].find(broken[0].string()), std::string::npos) << log[0];
    // history.db.broken-YYYYMMDD-HHMMSS
    EXPECT_EQ(broken[0].filename().string().size(), std::string("history.db.broken-").size() + 15);
    EXPECT_EQ(ReadAll(broken[0]), c.bytes);  // kept as it was, for a look later
    auto run = h->BeginRun({});
    h->EndRun(run, {});
    h->Flush();
    EXPECT_EQ(h->ListRuns(0)->size(), 1u);
  }
}

TEST(HistoryFaults, AFolderItCannotWriteTurnsHistoryOff) {
  Scratch scratch;
  struct Case {
    const char* what;
    fs::path file;
    bool needsNonRoot;
  };
  // A plain file where the folder should be stops even root.
  std::ofstream(scratch.Dir() / "blocker") << "x";
  fs::create_directories(scratch.Dir() / "ro" / "quillot");
  fs::permissions(scratch.Dir() / "ro" / "quillot", fs::perms::owner_read | fs::perms::owner_exec,
                  fs::perm_options::replace);
  const std::vector<Case> cases = {
      {"folder is a file", scratch.Dir() / "blocker" / "quillot" / "history.db", false},
      {"read-only folder", scratch.Dir() / "ro" / "quillot" / "history.db", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root writes anyway
    std::vector<std::string> log;
    auto h = History::Open(Opts(c.file, &log));
    EXPECT_FALSE(h->Enabled());
    EXPECT_EQ(log.size(), 1u);
    // A run goes on as if nothing happened.
    auto run = h->BeginRun({});
    EXPECT_EQ(run, 0u);
    h->AddCall(run, CallRow(1, 1));
    h->EndRun(run, {});
    h->Flush();
    EXPECT_FALSE(h->ListRuns(0));
    EXPECT_EQ(log.size(), 1u);
  }
}

// Every file in the folder, with its mode, owner and bytes.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out[e.path().filename().string()] = std::to_string(st.st_mode) + "/" +
                                        std::to_string(st.st_uid) + "/" +
                                        std::to_string(std::hash<std::string>{}(ReadAll(e.path())));
  }
  return out;
}

// What a History opened in a child process saw: on or off, the error a
// reader gets, and the log.
struct Seen {
  bool enabled = true;
  std::string readError;
  std::string log;
};

// Opens file in a child that runs as an ordinary user (nobody, when the test
// runs as root: root ignores file modes) with at most `fds` more descriptors.
Seen OpenAsUser(const fs::path& file, std::optional<int> fds) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(3);
    if (fds) {
      const int next = ::dup(0);
      ::close(next);
      rlimit lim{};
      ::getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = static_cast<rlim_t>(next + *fds);
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::vector<std::string> log;
    auto h = History::Open(Opts(file, &log));
    auto runs = h->ListRuns(0);
    std::string out = std::string(h->Enabled() ? "1" : "0") + "\n" +
                      (runs ? std::string() : runs.error().message) + "\n";
    for (const auto& l : log) out += l + "\n";
    const bool sent = ::write(pipeFds[1], out.data(), out.size()) == ssize_t(out.size());
    ::_exit(sent ? 0 : 4);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Seen seen;
  const auto first = out.find('\n');
  const auto second = out.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) return seen;
  seen.enabled = out.substr(0, first) == "1";
  seen.readError = out.substr(first + 1, second - first - 1);
  seen.log = out.substr(second + 1);
  return seen;
}

// A healthy file that only cannot be written (or opened just now) is never
// taken for a damaged one: history is off, says why, and the file stays.
TEST(HistoryFaults, AHealthyFileItCannotWriteIsLeftAsItIsAndHistoryIsOff) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::function<void(const fs::path& file)> setUp;
    std::optional<int> fds;
    bool needsRoot;  // to leave files owned by someone else
  };
  const std::vector<Case> cases = {
      {"read-only file (chmod 400)",
       [](const fs::path& f) {
         fs::permissions(f, fs::perms::owner_read, fs::perm_options::replace);
       },
       std::nullopt, false},
      {"journal owned by another user (after a sudo run)",
       [](const fs::path& f) {
         for (const char* ext : {"-wal", "-shm"}) {
           const fs::path p = f.string() + ext;
           std::ofstream(p).flush();
           EXPECT_EQ(::chown(p.c_str(), 0, 0), 0);
           fs::permissions(p,
                           fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read,
                           fs::perm_options::replace);
         }
       },
       std::nullopt, true},
      {"out of file descriptors", [](const fs::path&) {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;
    Scratch scratch;
    {
      auto h = History::Open(Opts(scratch.File()));
      h->EndRun(h->BeginRun({}), {});
    }
    const auto dir = scratch.File().parent_path();
    if (root) {
      for (const auto& p : {scratch.Dir(), dir, scratch.File()})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    }
    c.setUp(scratch.File());
    const auto before = Snapshot(dir);

    const Seen seen = OpenAsUser(scratch.File(), c.fds);
    EXPECT_FALSE(seen.enabled);
    EXPECT_TRUE(BrokenFiles(dir).empty());
    EXPECT_EQ(Snapshot(dir), before);
    // The cause reaches the log and whoever reads the history (the 历史 tab).
    EXPECT_TRUE(seen.readError.starts_with("历史记录未开启: " + scratch.File().string()))
        << seen.readError;
    EXPECT_NE(seen.log.find(seen.readError.substr(std::string("历史记录未开启: ").size())),
              std::string::npos)
        << seen.log;
  }
}

// Sets or clears a file's immutable flag; false where the file system or
// the process's rights do not allow it.
bool SetImmutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// An immutable file cannot be written even by root: the same as a read-only
// one, in this very process.
TEST(HistoryFaults, AnImmutableFileIsLeftAsItIsEvenForRoot) {
  Scratch scratch;
  {
    auto h = History::Open(Opts(scratch.File()));
    h->EndRun(h->BeginRun({}), {});
  }
  if (!SetImmutable(scratch.File(), true)) GTEST_SKIP() << "no immutable files here";
  const auto dir = scratch.File().parent_path();
  const auto before = Snapshot(dir);
  std::vector<std::string> log;
  {
    auto h = History::Open(Opts(scratch.File(), &log));
    EXPECT_FALSE(h->Enabled());
    auto runs = h->ListRuns(0);
    EXPECT_FALSE(runs);  // no ASSERT: the flag must be cleared below
    if (!runs) {
      EXPECT_EQ(runs.error().message, "历史记录未开启: " + h->OffReason());
    }
    EXPECT_EQ(log, std::vector<std::string>{"历史记录已关闭: " + h->OffReason()});
  }
  EXPECT_EQ(Snapshot(dir), before);
  EXPECT_TRUE(BrokenFiles(dir).empty());
  EXPECT_TRUE(SetImmutable(scratch.File(), false));
}

TEST(HistoryFaults, TwoInstancesShareTheFile) {
  Scratch scratch;
  auto a = History::Open(Opts(scratch.File()));
  // Another instance's run that is going on is not "interrupted" for b.
  const auto open = a->BeginRun({});
  a->AddCall(open, CallRow(1, 1));
  a->Flush();
  auto b = History::Open(Opts(scratch.File()));
  ASSERT_TRUE(a->Enabled() && b->Enabled());
  EXPECT_EQ(Query(scratch.File(), "SELECT count(*) FROM runs WHERE outcome IS NULL"),
            std::vector<std::string>{"1"});

  auto write = [](History& h) {
    for (int r = 0; r < 3; ++r) {
      auto run = h.BeginRun({});
      for (int i = 0; i < 700; ++i) h.AddCall(run, CallRow(1, i));
      h.EndRun(run, {});
    }
    h.Flush();
  };
  std::thread ta([&] { write(*a); });
  std::thread tb([&] { write(*b); });
  ta.join();
  tb.join();
  a->EndRun(open, {});
  a->Flush();
  for (History* h : {a.get(), b.get()}) {
    auto runs = h->ListRuns(0);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 7u);
    for (const auto& r : *runs) {
      EXPECT_EQ(r.outcome, std::optional<std::string>("none"));
      EXPECT_EQ(r.calls, r.id == 1 ? 1 : 700);
    }
  }
  a.reset();
  b.reset();
  EXPECT_EQ(Query(scratch.File(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A child process writes one call every 100 µs and tells, through a pipe,
// when each was handed over; it is killed with SIGKILL in the middle.
TEST(HistoryFaults, AKilledWriterLosesNothingOlderThanAFewBatches) {
  using Clock = std::chrono::steady_clock;
  Scratch scratch;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto h = History::Open(Opts(scratch.File()));
    const auto run = h->BeginRun({});
    for (std::int64_t i = 1; i <= 10'000'000; ++i) {
      h->AddCall(run, CallRow(1, i));
      const std::int64_t at = Clock::now().time_since_epoch().count();
      if (::write(fds[1], &at, sizeof at) != sizeof at) break;
      ::usleep(100);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<std::int64_t> handedOver;  // [i - 1]: when call i was handed over
  auto readOne = [&] {
    std::int64_t at = 0;
    if (::read(fds[0], &at, sizeof at) != sizeof at) return false;
    handedOver.push_back(at);
    return true;
  };
  while (handedOver.size() < 3000 && readOne()) {
  }
  const auto until = Clock::now() + std::chrono::milliseconds(400);
  while (Clock::now() < until && readOne()) {
  }
  const std::int64_t killedAt = Clock::now().time_since_epoch().count();
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  while (readOne()) {
  }
  ::close(fds[0]);

  const auto margin =
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(200)).count();
  std::size_t due = 0;  // calls handed over at least 200 ms before the kill
  while (due < handedOver.size() && handedOver[due] <= killedAt - margin) ++due;
  ASSERT_GT(due, 3000u);

  // The next start finds the run cut short, and every due call in the file.
  std::vector<std::string> log;
  auto h = History::Open(Opts(scratch.File(), &log));
  EXPECT_TRUE(log.empty());
  auto runs = h->ListRuns(0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].outcome, std::optional<std::string>("interrupted"));
  EXPECT_GE((*runs)[0].calls, static_cast<std::int64_t>(due));
  EXPECT_EQ(
      Query(scratch.File(), "SELECT count(*) FROM attempts WHERE seq <= " + std::to_string(due)),
      std::vector<std::string>{std::to_string(due)});
  h.reset();
  EXPECT_EQ(Query(scratch.File(), "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace quillot::testing
