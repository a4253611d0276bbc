// `quillot run` as a user runs it: the real program against the simulated
// service, every exit status, the inputs it refuses, Ctrl-C, and a rehearsal.
// Every account's cookie carries a canary that must never be printed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "program_run.hpp"
#include "support/sim.hpp"

namespace quillot::testing {
namespace {

namespace fs = std::filesystem;
using testsupport::Sim;
using Json = nlohmann::json;

constexpr const char* kCanary = "CANARY-COOKIE-cli-5e21";
const std::string kCookies = std::string("yyuid=1001; guid=g1; secret=") + kCanary +
                             "\nyyuid=1002; guid=g2; secret=" + kCanary + "\n";
constexpr const char* kUnreachable = "https://127.0.0.1:1/";

Sim* TheSim() {
  return Sim::Shared();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = TheSim();
    ASSERT_NE(sim, nullptr);
    ASSERT_TRUE(sim->Reset());
    dir = fs::temp_directory_path() /
          ("quillot-cli-test-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    cookies = write("cookies.txt", kCookies, fs::perms(0600));
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, const std::string& text, fs::perms mode) {
    const auto path = dir / name;
    std::ofstream(path) << text;
    fs::permissions(path, mode);
    return path.string();
  }
  std::string settings(const Json& j) { return write("settings.json", j.dump(), fs::perms(0600)); }

  // The program against the simulator (or the endpoint given), with the canary
  // checked on both streams.
  ProgramResult run(ProgramRun r, const std::string& endpoint = "") {
    r.args.insert(r.args.begin(), "run");
    r.env.emplace_back("QUILLOT_RPC_ENDPOINT", endpoint.empty() ? sim->Endpoint() : endpoint);
    r.env.emplace_back("XDG_DATA_HOME", (dir / "data").string());  // its history, not the user's
    auto result = RunProgram(QUILLOT_EXE, r);
    EXPECT_EQ(result.out.find(kCanary), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find(kCanary), std::string::npos) << result.err;
    return result;
  }

  Sim* sim = nullptr;
  fs::path dir;
  std::string cookies;
};

// A push service on loopback: answers each request 300 ms after it came, or
// never (holding the connection until the test ends). Counts what came.
class PushServer {
 public:
  explicit PushServer(bool answers) : answers_(answers) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0)
      ADD_FAILURE() << "push server: cannot listen";
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PushServer() {
    done_ = true;
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/push?text={text}";
  }
  int Requests() const { return requests_; }

 private:
  void serve() {
    // Bounded: the test's run ends well within this.
    for (int i = 0; i < 1200 && !done_; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[8192];
      std::string req;
      for (int j = 0; j < 100 && req.find("\r\n\r\n") == std::string::npos; ++j) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      ++requests_;
      if (!answers_) {
        held_.push_back(c);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!write(c, ok.data(), ok.size());
      close(c);
    }
  }

  const bool answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> requests_{0};
  std::vector<int> held_;
  std::thread thread_;
};

std::string Trace(const ProgramResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(CliTest, OperationsAndExitStatuses) {
  const Json base = {{"sid", 100}, {"pid", 1}, {"loops", 2}, {"delayMs", 50}};
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "S" is the settings file, "C" the cookie file
    Json settings;
    int status;
    std::string inOut;  // expected on standard output
    std::string inErr;  // expected on standard error
    std::string endpoint = "";
  };
  const std::vector<Case> cases = {
      {"prizes", {"prizes", "--settings", "S", "--cookies", "C"}, base, 0, "测试奖品A", ""},
      {"points", {"points", "--settings", "S", "--cookies", "C"}, base, 0, "1000", ""},
      {"records", {"records", "--settings", "S", "--cookies", "C"}, base, 0, "(none)", ""},
      {"exchange", {"exchange", "--settings", "S", "--cookies", "C"}, base, 0, "兑换成功", ""},
      {"monitor grant",
       {"monitor", "--settings", "S", "--cookies", "C"},
       base,
       0,
       "granted 1",
       "已停止"},
      {"monitor without a grant",
       {"monitor", "--settings", "S", "--cookies", "C"},
       {{"sid", 100}, {"pid", 99}, {"loops", 2}, {"delayMs", 50}},
       3,
       "granted 0",
       "loop=2"},
      {"service unreachable",
       {"prizes", "--settings", "S", "--cookies", "C"},
       base,
       1,
       "",
       "error: ",
       kUnreachable},
      {"every account failed",
       {"points", "--settings", "S", "--cookies", "C"},
       base,
       1,
       "",
       "",
       kUnreachable},
      {"defaults", {"--print-defaults"}, nullptr, 0, "\"delayMs\": 120", ""},
      {"no operation", {"--cookies", "C"}, nullptr, 2, "", "no operation given"},
      {"unknown operation", {"grab", "--cookies", "C"}, nullptr, 2, "", "unknown operation grab"},
      {"unknown option", {"prizes", "--cookies", "C", "--fast"}, nullptr, 2, "", "--fast"},
      {"option without value", {"prizes", "--cookies"}, nullptr, 2, "", "needs a value"},
      {"no cookies", {"prizes"}, nullptr, 2, "", "--cookies FILE|- is required"},
      {"missing settings file",
       {"prizes", "--settings", "/nonexistent/s.json", "--cookies", "C"},
       nullptr,
       2,
       "",
       "cannot open settings file"},
      {"missing cookie file",
       {"prizes", "--cookies", "/nonexistent/c.txt"},
       nullptr,
       2,
       "",
       "cannot open cookie file"},
      {"settings key of the wrong type",
       {"prizes", "--settings", "S", "--cookies", "C"},
       {{"loops", "many"}},
       2,
       "",
       "参数错误: loops 应为整数"},
      {"settings not an object",
       {"prizes", "--settings", "S", "--cookies", "C"},
       Json::array({1}),
       2,
       "",
       "must hold a JSON object"},
      {"cookieText in the settings",
       {"prizes", "--settings", "S", "--cookies", "C"},
       {{"sid", 100}, {"cookieText", std::string("yyuid=1001; secret=") + kCanary}},
       2,
       "",
       "give the cookies with --cookies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim->Reset());
    ProgramRun r;
    for (const auto& a : c.args)
      r.args.push_back(a == "S" ? settings(c.settings) : a == "C" ? cookies : a);
    const auto res = run(r, c.endpoint);
    EXPECT_EQ(res.status, c.status) << Trace(res);
    EXPECT_NE(res.out.find(c.inOut), std::string::npos) << Trace(res);
    EXPECT_NE(res.err.find(c.inErr), std::string::npos) << Trace(res);
    if (c.status == 2) {
      EXPECT_EQ(res.out, "") << "usage errors print no result";
    }
  }
}

// The operations added beside the page's own ones: either they run, or the
// program says plainly that this build lacks them.
TEST_F(CliTest, CheckAndClockRunOrSayTheyAreMissing) {
  for (const std::string op : {"check", "clock"}) {
    SCOPED_TRACE(op);
    const auto res =
        run(ProgramRun({op, "--settings", settings({{"sid", 100}}), "--cookies", cookies}));
    if (res.status == 1 && res.err.find("is not available in this build") != std::string::npos)
      continue;
    EXPECT_EQ(res.status, 0) << Trace(res);
  }
}

TEST_F(CliTest, CookiesFromStandardInputAndAReadableFileWarnsOnce) {
  const auto s = settings({{"sid", 100}});
  auto res = run(ProgramRun({"points", "--settings", s, "--cookies", "-"}, kCookies));
  EXPECT_EQ(res.status, 0) << Trace(res);
  EXPECT_NE(res.out.find("1002"), std::string::npos) << Trace(res);
  EXPECT_EQ(res.err.find("warning"), std::string::npos) << Trace(res);

  const auto open = write("open.txt", kCookies, fs::perms(0644));
  res = run(ProgramRun({"points", "--settings", s, "--cookies", open}));
  EXPECT_EQ(res.status, 0) << Trace(res);
  EXPECT_EQ(Count(res.err, "other users can read the cookie file"), 1u) << Trace(res);

  res = run(ProgramRun({"points", "--settings", s, "--cookies", "-"},
                       std::string("no-uid-here=") + kCanary + "\n"));
  EXPECT_EQ(res.status, 2) << Trace(res);
  EXPECT_NE(res.err.find("cookie line 1 of standard input"), std::string::npos) << Trace(res);
  res = run(ProgramRun({"points", "--settings", s, "--cookies", "-"}, "\n# none\n"));
  EXPECT_EQ(res.status, 2) << Trace(res);
  EXPECT_NE(res.err.find("no cookie lines"), std::string::npos) << Trace(res);
}

TEST_F(CliTest, JsonOutputIsOneObjectPerLineEndingInResultOrError) {
  const auto s = settings({{"sid", 100}, {"pid", 1}, {"loops", 1}});
  struct Case {
    std::string op, endpoint, last;
  };
  for (const auto& c : std::vector<Case>{{"monitor", "", "result"},
                                         {"exchange", "", "result"},
                                         {"prizes", kUnreachable, "error"}}) {
    SCOPED_TRACE(c.op);
    ASSERT_TRUE(sim->Reset());
    const auto res =
        run(ProgramRun({c.op, "--settings", s, "--cookies", cookies, "--json"}), c.endpoint);
    std::istringstream lines(res.out);
    std::vector<Json> objects;
    for (std::string line; std::getline(lines, line);) {
      objects.push_back(Json::parse(line, nullptr, false));
      ASSERT_TRUE(objects.back().is_object()) << line;
    }
    ASSERT_GE(objects.size(), 2u) << Trace(res);
    for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
      EXPECT_TRUE(objects[i].contains("event") && objects[i].contains("data")) << objects[i];
    }
    EXPECT_TRUE(objects.back().contains(c.last)) << Trace(res);
    // A headless run has no GUI to announce.
    EXPECT_EQ(res.out.find("GUI 已启动"), std::string::npos) << Trace(res);
  }
}

TEST_F(CliTest, CtrlCStopsTheMonitorAndExits130) {
  const auto later = std::to_string(std::time(nullptr) + 120);
  struct Case {
    std::string name;
    Json settings;
    std::string when;  // on standard error
    int signals;
    std::string inErr;
  };
  const std::vector<Case> cases = {
      {"while waiting",
       {{"sid", 100}, {"pid", 1}, {"startAt", later}},
       "等待定时开始",
       1,
       "定时等待已取消"},
      {"while running",
       {{"sid", 100}, {"pid", 99}, {"loops", 100000}, {"delayMs", 50}},
       "监控结果",
       1,
       "已停止"},
      {"twice while waiting",
       {{"sid", 100}, {"pid", 1}, {"startAt", later}},
       "等待定时开始",
       2,
       "interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    ProgramRun r({"monitor", "--settings", settings(c.settings), "--cookies", cookies});
    r.signalWhen = c.when;
    r.signals = c.signals;
    r.ackedWhen = "Ctrl-C again";
    const auto res = run(r);
    EXPECT_EQ(res.status, 130) << Trace(res);
    // A stop while waiting can end before the second signal lands; the run
    // then reports itself interrupted on standard output instead.
    const bool quitOrStopped =
        res.err.find(c.inErr) != std::string::npos ||
        (c.signals > 1 && res.out.find("(interrupted)") != std::string::npos);
    EXPECT_TRUE(quitOrStopped) << Trace(res);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    if (c.signals == 1) {
      EXPECT_NE(res.out.find("(interrupted)"), std::string::npos) << Trace(res);
    }
  }
}

// Cookies read from a terminal that never sends its end: Ctrl-C still ends
// the run.
TEST_F(CliTest, CtrlCWhileReadingCookiesExits130) {
  ProgramRun r({"points", "--cookies", "-"});
  r.keepInputOpen = true;
  r.signals = 1;
  r.signalAfter = std::chrono::milliseconds(500);
  const auto res = run(r);
  EXPECT_EQ(res.status, 130) << Trace(res);
  EXPECT_NE(res.err.find("interrupted"), std::string::npos) << "ended by the program itself";
}

// A prize name is the service's text: on a terminal it must not become an
// escape sequence, while the JSON form keeps it as it came.
TEST_F(CliTest, ServiceTextsCannotDriveTheTerminal) {
  auto state = testsupport::ExampleState();
  state["activities"][0]["prizes"][0]["name"] = "A\x1b]0;owned\x07\x1b[2JB";
  ASSERT_TRUE(sim->SetState(state));
  const auto s = settings({{"sid", 100}});
  auto res = run(ProgramRun({"prizes", "--settings", s, "--cookies", cookies}));
  EXPECT_EQ(res.status, 0) << Trace(res);
  EXPECT_EQ(res.out.find('\x1b'), std::string::npos) << Trace(res);
  EXPECT_NE(res.out.find("A?]0;owned??[2JB"), std::string::npos) << Trace(res);

  // Bytes that are not UTF-8 (a lone 8-bit CSI, an overlong ESC, a surrogate,
  // beyond U+10FFFF, a cut sequence), here in a file name the error quotes:
  // none reaches the terminal raw.
  const std::string name =
      "C\x9B"
      "2J|\xC0\x9B"
      "2J|\xE0\x80\x9B|\xED\xA0\x80|\xF4\x90\x80\x80|\xE4\xB8|好";
  const auto bad = write(name, "nothing=1\n", fs::perms(0600));
  res = run(ProgramRun({"points", "--settings", s, "--cookies", bad}));
  EXPECT_EQ(res.status, 2) << Trace(res);
  EXPECT_NE(res.err.find("C?2J|??2J|???|???|????|??|好"), std::string::npos) << Trace(res);
  for (const char byte : {'\x9B', '\xC0', '\xE0', '\xED', '\xF4'})
    EXPECT_EQ(res.err.find(byte), std::string::npos) << Trace(res);

  res = run(ProgramRun({"prizes", "--settings", s, "--cookies", cookies, "--json"}));
  EXPECT_EQ(res.status, 0) << Trace(res);
  EXPECT_NE(res.out.find("A\\u001b]0;owned\\u0007\\u001b[2JB"), std::string::npos) << Trace(res);
}

// The real service is out of reach (its endpoint a closed port, any other
// host behind a dead proxy): the rehearsal must not need it.
TEST_F(CliTest, RehearsalRunsOfflineAndReportsItsTiming) {
  const auto tmp = dir / "tmp";
  fs::create_directories(tmp);
  for (const std::string transport : {"http", "wss"}) {
    SCOPED_TRACE(transport);
    PushServer push(true);
    const auto s = settings({{"sid", 4242},
                             {"pid", 77},
                             {"transport", transport},
                             {"loops", 3},
                             {"delayMs", 50},
                             {"stopAfterSuccess", false},
                             {"notifyUrl", push.URL()}});
    ProgramRun r({"monitor", "--settings", s, "--cookies", cookies, "--rehearse", "--json"});
    r.env = {{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"TMPDIR", tmp.string()}};
    const auto res = run(r, kUnreachable);
    ASSERT_EQ(res.status, 0) << Trace(res);
    Json report;
    std::istringstream lines(res.out);
    for (std::string line; std::getline(lines, line);) {
      auto j = Json::parse(line, nullptr, false);
      if (j.contains("rehearsal")) report = j["rehearsal"];
    }
    ASSERT_TRUE(report.is_object()) << Trace(res);
    EXPECT_EQ(report["transport"], transport);
    EXPECT_EQ(report["stock"], 1);   // half of two accounts
    EXPECT_EQ(report["grants"], 1);  // the one in stock, and no more
    EXPECT_GE(report["attempts"].get<int>(), 1);
    EXPECT_TRUE(report["first_sent_ms"].is_number()) << report;
    EXPECT_TRUE(report["first_answered_ms"].is_number()) << report;
    EXPECT_GE(report["first_sent_ms"].get<double>(), 0.0) << "nothing before the opening";
    EXPECT_TRUE(fs::is_empty(tmp)) << "the throwaway certificates are removed";
    // The grant is made up: shown as what would have gone out, and nothing sent.
    EXPECT_NE(res.err.find("演练: 通知未发送"), std::string::npos) << Trace(res);
    EXPECT_EQ(push.Requests(), 0);
  }
  // A one-shot operation and the readable form.
  const auto res =
      run(ProgramRun({"prizes", "--settings", settings({{"sid", 7}, {"name", "演练礼包"}}),
                      "--cookies", cookies, "--rehearse"}),
          kUnreachable);
  EXPECT_EQ(res.status, 0) << Trace(res);
  EXPECT_NE(res.out.find("演练礼包"), std::string::npos) << Trace(res);
  EXPECT_NE(res.out.find("rehearsal timing report"), std::string::npos) << Trace(res);
}

// A headless monitor's grant may reach its user only by push: the program
// waits for every notice before it exits, and a failure is printed while
// the output is still open, before the result.
TEST_F(CliTest, MonitorWaitsForItsNoticesBeforeItExits) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "push answers after 300 ms" : "push never answers");
    PushServer push(answers);
    const auto s = settings(
        {{"sid", 100}, {"pid", 1}, {"loops", 2}, {"delayMs", 50}, {"notifyUrl", push.URL()}});
    const auto res = run(ProgramRun({"monitor", "--settings", s, "--cookies", cookies, "--json"}));
    EXPECT_EQ(res.status, 0) << Trace(res);
    // The group of the grant, then the run's summary.
    EXPECT_EQ(push.Requests(), 2) << Trace(res);
    const auto failure = res.out.find("通知 URL 失败");
    const auto result = res.out.find("{\"result\"");
    ASSERT_NE(result, std::string::npos) << Trace(res);
    if (answers) {
      EXPECT_EQ(failure, std::string::npos) << Trace(res);
    } else {
      ASSERT_NE(failure, std::string::npos) << Trace(res);
      EXPECT_LT(failure, result) << Trace(res);
    }
  }
}

// The program finds its simulator beside itself: a copy of the program in
// dir/bin, with the given script as its simulator.
std::string ProgramWithSimulator(const fs::path& bin, const std::string& script) {
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_hard_link(QUILLOT_EXE, bin / "quillot", ec);
  if (ec) fs::copy_file(QUILLOT_EXE, bin / "quillot");
  std::ofstream(bin / "activity-sim") << script;
  fs::permissions(bin / "activity-sim", fs::perms(0700));
  return (bin / "quillot").string();
}

// Ctrl-C while the simulator is still starting (it can take 15 s): the run
// ends at once and leaves no certificate folder behind.
TEST_F(CliTest, CtrlCWhileTheSimulatorStartsLeavesNothingBehind) {
  const auto tmp = dir / "tmp";
  fs::create_directories(tmp);
  // A simulator that never starts.
  ProgramWithSimulator(dir / "bin", "#!/bin/sh\necho sim-starting >&2\nexec sleep 60\n");
  ProgramRun r(
      {"run", "prizes", "--settings", settings({{"sid", 7}}), "--cookies", cookies, "--rehearse"});
  r.env = {{"TMPDIR", tmp.string()}};
  r.signalWhen = "sim-starting";
  r.signals = 1;
  const auto res = RunProgram((dir / "bin" / "quillot").string(), r);
  EXPECT_EQ(res.status, 130) << Trace(res);
  EXPECT_NE(res.err.find("interrupted"), std::string::npos) << Trace(res);
  EXPECT_EQ(res.err.find("did not start in time"), std::string::npos) << Trace(res);
  EXPECT_TRUE(fs::is_empty(tmp)) << "the throwaway certificates are removed";
}

// Stop-after-success cuts the other account's call short: that is the run's
// own doing, counted apart and not as a failure. No GUI start is announced.
TEST_F(CliTest, CallsCutByStopAfterSuccessAreCountedApart) {
  ASSERT_TRUE(sim->Fault(
      {{"kind", "delay"}, {"function", "getActPrizeList"}, {"uid", 1002}, {"delay_ms", 20000}}));
  const auto s = settings({{"sid", 100}, {"pid", 1}, {"loops", 1}, {"stopAfterSuccess", true}});
  const auto res = run(ProgramRun({"monitor", "--settings", s, "--cookies", cookies}));
  EXPECT_EQ(res.status, 0) << Trace(res);
  EXPECT_NE(res.out.find("granted 1"), std::string::npos) << Trace(res);
  // In the words the page uses, in the summary and in the log line alike.
  EXPECT_NE(res.out.find(", 已取消 1"), std::string::npos) << Trace(res);
  EXPECT_NE(res.err.find("监控结果: loop=1 uid=1002 查询奖品: 已取消"), std::string::npos)
      << Trace(res);
  EXPECT_EQ(res.err.find("context canceled"), std::string::npos) << Trace(res);
  EXPECT_EQ(res.err.find("GUI 已启动"), std::string::npos) << Trace(res);
}

}  // namespace
}  // namespace quillot::testing

namespace quillot::testing {
namespace {

// Runs through tests/desktop/with_keyring.sh, on a private keyring seeded from
// outside with secret-tool as the window would have left it.
TEST_F(CliTest, StoredCookiesComeFromTheKeyring) {
  const char* home = std::getenv("HOME");
  if (!home || !std::string(home).starts_with("/tmp/quillot-keyring-"))
    GTEST_SKIP() << "runs through with_keyring.sh";
  const auto s = settings({{"sid", 100}});
  // Accounts without the remembering marker are not the program's.
  const auto line =
      write("line.txt", std::string("yyuid=1002; guid=g2; secret=") + kCanary, fs::perms(0600));
  ASSERT_EQ(std::system(("secret-tool store --label='Quillot 账号 1002' xdg:schema "
                         "io.quillot.Account uid 1002 < " +
                         line)
                            .c_str()),
            0);
  auto res = run(ProgramRun({"points", "--settings", s, "--cookies", "stored"}));
  EXPECT_EQ(res.status, 2) << Trace(res);
  EXPECT_NE(res.err.find("no remembered accounts"), std::string::npos) << Trace(res);

  ASSERT_EQ(std::system("printf on | secret-tool store --label='Quillot 记住账号' xdg:schema "
                        "io.quillot.Account uid remember"),
            0);
  res = run(ProgramRun({"points", "--settings", s, "--cookies", "stored"}));
  EXPECT_EQ(res.status, 0) << Trace(res);
  EXPECT_NE(res.out.find("1002"), std::string::npos) << Trace(res);
}

}  // namespace
}  // namespace quillot::testing
