/*
 * Runs the WebSocket integration tests against a shared simulator and runtime. SetUpTestSuite
 * starts the simulator and a Runtime built with 2, once per suite, and TearDownTestSuite releases
 * them. Each test's SetUp resets the simulator's state and gives the test a fresh log sink.
 * Clients made through NewClient log into that sink, and TearDown checks every captured line for
 * the cookie canary and the "[WSS] " prefix. The other helpers drive the client's coroutines to
 * completion on the runtime, or poll the simulator's call log until entries appear.
 */
#include "wss_fixture.hpp"

#include <thread>

namespace quillot::transport::wsstest {

// Shared by every test in the suite. startError_ keeps the simulator's start failure so SetUp can
// report it in each test.
std::unique_ptr<testsupport::Sim> WSSTest::sim_;
std::unique_ptr<Runtime> WSSTest::runtime_;
std::string WSSTest::startError_;

// The lock is needed because session read loops on runtime threads may log while the test thread
// is taking a snapshot.
void LogSink::Add(const std::string& line) {
  std::lock_guard lock(mu);
  lines.push_back(line);
}

// Returns a copy taken under the lock, so callers can iterate without holding mu while new lines
// arrive.
std::vector<std::string> LogSink::Snapshot() {
  std::lock_guard lock(mu);
  return lines;
}

// Works on a snapshot, so lines logged after this call are not seen; an empty prefix matches every
// line.
std::vector<std::string> LogSink::Matching(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& l : Snapshot()) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

void WSSTest::SetUpTestSuite() {
  // A second call after a successful start keeps the running simulator. After a failed start sim_
  // stays null, so the next suite tries again.
  if (sim_) return;
  auto s = testsupport::Sim::Start();
  if (!s) {
    startError_ = s.error().message;
    return;
  }
  sim_ = std::move(*s);
  // The runtime is created only once the simulator is up. If the simulator failed, both stay null
  // and SetUp fails each test with startError_.
  runtime_ = std::make_unique<Runtime>(2);
}

void WSSTest::TearDownTestSuite() {
  // The runtime is released before the simulator, so its tasks wind down while the simulator still
  // exists.
  runtime_.reset();
  sim_.reset();
}

void WSSTest::SetUp() {
  ASSERT_TRUE(sim_) << "activity-sim did not start: " << startError_;
  auto reset = sim_->Reset();
  ASSERT_TRUE(reset.has_value()) << reset.error().message;
  // Each test gets its own sink. Loggers of earlier clients hold their own shared_ptr, so their
  // late lines go into the old sink and never into this test's checks.
  sink_ = std::make_shared<LogSink>();
}

void WSSTest::TearDown() {
  // When SetUp failed before the sink was made, there is nothing to check.
  if (!sink_) return;
  for (const auto& line : sink_->Snapshot()) {
    EXPECT_EQ(line.find(kCanary), std::string::npos) << "cookie leaked into: " << line;
    EXPECT_TRUE(line.starts_with("[WSS] ")) << line;
  }
}

std::shared_ptr<WSSClient> WSSTest::NewClient(std::chrono::milliseconds callTimeout) {
  WSSClient::Options options;
  options.callTimeout = callTimeout;
  return NewClient(std::move(options));
}

std::shared_ptr<WSSClient> WSSTest::NewClient(WSSClient::Options options) {
  // Only empty fields are filled in, so a test that sets host, as the refused-connection case
  // does, keeps its own value.
  if (options.host.empty()) options.host = sim_->WssHost();
  if (!options.logger) {
    auto sink = sink_;
    // The lambda captures a shared_ptr copy, so the sink outlives the fixture for as long as the
    // client's logger lives.
    options.logger = [sink](const std::string& line) { sink->Add(line); };
  }
  return NewWSSClient(std::move(options));
}

std::shared_ptr<WSSSession> WSSTest::OpenSession(const std::shared_ptr<WSSClient>& client,
                                                 std::int64_t uid, const std::string& cookie) {
  // Blocks the test thread until the session coroutine finishes on the runtime.
  auto s = Run(client->session(Context::Background(), uid, cookie));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  // Returns null on failure, so callers can ASSERT_TRUE the result.
  return s ? *s : nullptr;
}

void WSSTest::AddFault(const json& fault) {
  auto id = sim_->Fault(fault);
  ASSERT_TRUE(id.has_value()) << fault.dump() << ": " << id.error().message;
}

// Polls every 20 ms; with the default 4000 ms limit that is at most 200 tries. On timeout it
// records a non-fatal failure and returns an empty array.
json WSSTest::WaitForLog(const std::string& fn, std::size_t n, std::chrono::milliseconds limit) {
  json entries = json::array();
  for (auto i = 0ms; i < limit; i += 20ms) {
    auto got = sim_->LogFor(fn);
    if (got && got->size() >= n) return *got;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "simulator never logged " << n << " x " << fn;
  return entries;
}

json WSSTest::WSSLog() {
  auto all = sim_->Log();
  EXPECT_TRUE(all.has_value()) << (all ? "" : all.error().message);
  json out = json::array();
  if (!all) return out;
  for (auto& e : *all) {
    // Entries without a "transport" field read as "" and are dropped.
    if (e.value("transport", "") == "wss") out.push_back(e);
  }
  return out;
}

std::string WSSTest::NoCanary(const std::string& text) {
  EXPECT_EQ(text.find(kCanary), std::string::npos) << "cookie leaked into: " << text;
  return text;
}

}  // namespace quillot::transport::wsstest
