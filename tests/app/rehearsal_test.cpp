// The facade's rehearsal against the bundled simulator it starts itself. The
// simulator beside this test is the real one behind a wrapper that copies its
// port line (ports and control token) to $QUILLOT_TEST_SIM_LINE, so that a
// test can read the request log of the simulator the facade started.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "../sniper/scripted_client.hpp"
#include "app/app.hpp"
#include "history/records.hpp"
#include "recording_emitter.hpp"
#include "rehearsal/rehearsal.hpp"
#include "support/sim.hpp"

namespace quillot::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::Sim;

constexpr const char* kCanary = "CANARY-COOKIE-rehearsal-7f3a";
constexpr auto kRunLimit = std::chrono::seconds(60);  // bounds each wait, never a figure

std::string RealLine(std::int64_t uid) {
  return "yyuid=" + std::to_string(uid) + "; guid=g" + std::to_string(uid) + "; secret=" + kCanary;
}

class RehearsalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No desktop notice and no keep-awake request reach the session's services.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillot-test-bus", 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillot-test-bus", 1);
    dir_ = fs::temp_directory_path() /
           ("quillot-rehearsal-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    setenv("QUILLOT_TEST_SIM_LINE", (dir_ / "sim-line").c_str(), 1);
    // The service as the user has it set: a simulator of its own, which must
    // see nothing of a rehearsal.
    auto real = Sim::Start();
    ASSERT_TRUE(real) << real.error().message;
    real_ = std::move(*real);
    ASSERT_TRUE(real_->ClearLog());
    app_ = std::make_unique<app::App>(
        app::ServiceOptions{.endpoint = real_->Endpoint(), .trustFile = Sim::CaFile()});
    emitter_ = std::make_shared<RecordingEmitter>();
    app_->Startup(emitter_);
    app_->OpenHistory({dir_ / "history.sqlite3", std::nullopt, nullptr});
  }

  void TearDown() override {
    if (app_) {
      app_->StopMonitor();
      Eventually([&] { return !app_->IsRunning(); }, kRunLimit);
      app_.reset();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  app::Config Settings(int accounts) const {
    app::Config c = app_->DefaultConfig();
    c.SID = 4242;
    c.PID = 77;
    c.Loops = 500;  // long enough to be stopped by the test
    c.DelayMS = 20;
    c.StopAfterSuccess = false;
    c.NotifyURL.clear();
    for (int i = 0; i < accounts; ++i) c.CookieText += RealLine(1001 + i) + "\n";
    return c;
  }

  bool StateSaid(bool running) const {
    for (const auto& s : emitter_->Of(app::kEventMonitorState))
      if (s.value("running", !running) == running) return true;
    return false;
  }

  fs::path dir_;
  std::unique_ptr<Sim> real_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<RecordingEmitter> emitter_;
};

// The simulator the facade started, reached through the copy of its port line.
Result<Json> SimLog(const fs::path& lineFile) {
  std::ifstream in(lineFile);
  std::string line;
  if (!std::getline(in, line)) return Fail(ErrorCode::kUnknown, "no port line yet");
  const Json ports = Json::parse(line, nullptr, false);
  if (!ports.is_object() || !ports.contains("control") || !ports.contains("token"))
    return Fail(ErrorCode::kUnknown, "not a port line: " + line);
  auto reply = testsupport::ControlRequest(ports["control"].get<std::uint16_t>(),
                                           ports["token"].get<std::string>(), "GET", "/log");
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200)
    return Fail(ErrorCode::kUnknown, "log: status " + std::to_string(reply->status));
  return reply->body;
}

// The accounts reach the simulator as made-up cookies: the log it keeps of
// every call shows the made-up lines' digests and never a real line's; the
// service the user has set sees no request at all, the clock's included.
TEST_F(RehearsalTest, KeepsTheUsersCookiesAndTheServiceOut) {
  ASSERT_TRUE(app_->StartRehearsal(Settings(2)));
  ASSERT_TRUE(
      Eventually([&] { return !emitter_->Of(app::kEventMonitorResult).empty(); }, kRunLimit));
  auto log = SimLog(dir_ / "sim-line");
  ASSERT_TRUE(log) << log.error().message;
  const std::string dump = log->dump();
  ASSERT_FALSE((*log)["requests"].empty()) << dump;
  EXPECT_EQ(dump.find(kCanary), std::string::npos);
  for (std::int64_t uid : {1001, 1002}) {
    EXPECT_EQ(dump.find(testsupport::LoggedSecret(RealLine(uid))), std::string::npos) << dump;
    EXPECT_NE(dump.find(testsupport::LoggedSecret("yyuid=" + std::to_string(uid))),
              std::string::npos)
        << dump;
  }

  EXPECT_TRUE(app_->StopMonitor());
  ASSERT_TRUE(Eventually([&] { return StateSaid(false); }, kRunLimit));
  auto seen = real_->Log();
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_TRUE(seen->empty()) << seen->dump();
  for (const auto& [name, payload] : emitter_->All())
    EXPECT_EQ(payload.dump().find(kCanary), std::string::npos) << name;
  for (const auto& e : app_->GetLogs()) EXPECT_EQ(e.Message.find(kCanary), std::string::npos);
}

// One run at a time, a rehearsal's start included; StopMonitor ends it, and
// it ends with its report, marked and kept as a rehearsal.
TEST_F(RehearsalTest, IsTheOneRunAndStopsWithItsReport) {
  ASSERT_TRUE(app_->StartRehearsal(Settings(2)));
  EXPECT_TRUE(app_->IsRunning());
  for (auto second : {&app::App::StartRehearsal, &app::App::StartMonitor}) {
    auto st = (app_.get()->*second)(Settings(1));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "监控已在运行");
  }
  ASSERT_TRUE(
      Eventually([&] { return !emitter_->Of(app::kEventMonitorResult).empty(); }, kRunLimit));

  EXPECT_TRUE(app_->StopMonitor());
  ASSERT_TRUE(Eventually([&] { return !app_->IsRunning() && StateSaid(false); }, kRunLimit));
  const auto states = emitter_->States();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "演练中");

  const auto reports = emitter_->Of(app::kEventRehearsalReport);
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports.front();
  EXPECT_EQ(r["accounts"], 2);
  EXPECT_EQ(r["stock"], 1);
  EXPECT_EQ(r["grants"], 1);
  EXPECT_TRUE(r["first_sent_ms"].is_number()) << r;
  EXPECT_TRUE(r["first_answered_ms"].is_number()) << r;
  EXPECT_TRUE(r["grants_seen"].is_number()) << r;
  EXPECT_GE(r["attempts"].get<int>(), 1) << r;
  // The report comes before the run is said to have ended.
  std::size_t reportAt = 0, endAt = 0;
  const auto all = emitter_->All();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].first == app::kEventRehearsalReport) reportAt = i;
    if (all[i].first == app::kEventMonitorState && !all[i].second.value("running", true)) endAt = i;
  }
  EXPECT_LT(reportAt, endAt);

  // Kept as what it was; the file is written behind the run.
  ASSERT_TRUE(Eventually(
      [&] {
        auto runs = app_->ListRuns(0);
        return runs && runs->size() == 1 && runs->front().outcome.has_value();
      },
      kRunLimit));
  EXPECT_EQ(app_->ListRuns(0)->front().start.kind, history::kKindRehearsal);

  // The slot is free again, for a real run as for a rehearsal.
  ASSERT_TRUE(app_->StartRehearsal(Settings(1)));
  EXPECT_TRUE(app_->StopMonitor());
  ASSERT_TRUE(Eventually([&] { return !app_->IsRunning(); }, kRunLimit));
  auto seen = real_->Log();
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_TRUE(seen->empty()) << seen->dump();
}

// The --cert argument of a process, or empty.
std::string CertOf(pid_t pid) {
  std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
  std::string arg, cert;
  while (std::getline(cmd, arg, '\0'))
    if (arg == "--cert") std::getline(cmd, cert, '\0');
  return cert;
}

// The rehearsal's simulated service, a child of this process (the wrapper
// beside the test execs into it); the fixture's own simulator is another
// child, told apart by the folder of its certificate.
pid_t RehearsalChild() {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');  // pid (comm) state ppid ...
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::istringstream rest(line.substr(close + 1));
    rest >> state >> ppid;
    if (ppid != getpid()) continue;
    const pid_t pid = std::stoi(name);
    const auto cert = fs::path(CertOf(pid));
    if (cert.parent_path().filename().string().starts_with("quillot-rehearsal-")) return pid;
  }
  return -1;
}

// The socket inodes a process holds open.
std::set<std::string> SocketsOf(const std::string& pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

// The simulator gets none of the program's sockets: not a listening socket
// (as the bridge's), not a connection, opened the way Asio opens them.
TEST_F(RehearsalTest, TheSimulatorInheritsNoSocket) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  asio::ip::tcp::socket served = listener.accept();
  const int raw = ::socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec either

  ASSERT_TRUE(app_->StartRehearsal(Settings(1)));
  const pid_t sim = RehearsalChild();
  ASSERT_GT(sim, 0);
  const auto ours = SocketsOf("self");
  ASSERT_GE(ours.size(), 4u);
  const auto theirs = SocketsOf(std::to_string(sim));
  EXPECT_FALSE(theirs.empty());  // its own listeners
  for (const auto& s : theirs) EXPECT_EQ(ours.count(s), 0u) << "inherited " << s;
  close(raw);
}

// Closing the window ends the program without destructors: the shutdown
// path alone removes the rehearsal's folder (its certificate and key).
TEST_F(RehearsalTest, AWindowCloseLeavesNoFolder) {
  ASSERT_TRUE(app_->StartRehearsal(Settings(1)));
  const pid_t sim = RehearsalChild();
  ASSERT_GT(sim, 0);
  const fs::path folder = fs::path(CertOf(sim)).parent_path();
  ASSERT_TRUE(fs::exists(folder)) << folder;

  app_->Shutdown();
  app_->AbortRehearsal();  // what main does before its exit
  EXPECT_FALSE(fs::exists(folder));
}

// The report's log line: labelled figures in words, each side named, no JSON.
TEST(RehearsalReport, LogLineNamesBothSides) {
  const auto report = nlohmann::ordered_json::parse(R"({
    "transport": "wss", "accounts": 2, "stock": 1, "start": "12:00:05.000",
    "first_sent_ms": 12.3, "first_answered_ms": 30.5, "grants": 1, "grants_seen": 1,
    "attempts": 4})");
  EXPECT_EQ(rehearsal::Rehearsal::ReportLine(report),
            "演练报告: 传输 wss, 账号 2 个, 库存 1, 开始 12:00:05.000; "
            "客户端 (程序测得): 首个回答 +30.5 ms, 收到成功 1; "
            "服务端 (模拟服务记录): 首个调用到达 +12.3 ms, 兑换调用 4 次, 成功 1");
  auto none = report;
  none["first_sent_ms"] = nullptr;
  none["first_answered_ms"] = nullptr;
  none["grants_seen"] = nullptr;
  none["aim_lead_ms"] = -15.0;
  none["path_rtt_ms"] = 31.0;
  EXPECT_EQ(rehearsal::Rehearsal::ReportLine(none),
            "演练报告: 传输 wss, 账号 2 个, 库存 1, 开始 12:00:05.000; "
            "客户端 (程序测得): 首个回答 -, 收到成功 -, 往返中位 +31.0 ms, 对准提前 -15.0 ms; "
            "服务端 (模拟服务记录): 首个调用到达 -, 兑换调用 4 次, 成功 1");
}

}  // namespace
}  // namespace quillot::testing
