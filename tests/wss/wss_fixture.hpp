// Shared setup of the WebSocket integration tests: one simulator and one
// runtime per test program, a fresh simulator state per test, and a log sink
// that checks no line ever carries an account's cookie.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "support/sim.hpp"
#include "transport/wss_client.hpp"

namespace quillot::transport::wsstest {

using namespace std::chrono_literals;
using nlohmann::json;

// A secret-looking piece in every test cookie: it must never reach a log line
// or an error text.
inline constexpr const char* kCanary = "CANARY-7f3a9c";

inline std::string CookieFor(std::int64_t uid) {
  return "yyuid=" + std::to_string(uid) + "; guid=g-" + std::to_string(uid) +
         "; huya_ua=old-ua; sess=" + kCanary;
}

// Outlives the client: a session's read loop may log after a test's last line.
struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;

  void Add(const std::string& line);
  std::vector<std::string> Snapshot();
  // Lines that begin with prefix.
  std::vector<std::string> Matching(const std::string& prefix);
};

class WSSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<WSSClient> NewClient(std::chrono::milliseconds callTimeout = 5000ms);
  // A client with these options; the simulator's host and the test's log sink
  // when they leave them empty.
  std::shared_ptr<WSSClient> NewClient(WSSClient::Options options);

  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    return BlockOn(runtime_->executor(), std::move(task));
  }
  boost::asio::any_io_executor Executor() { return runtime_->executor(); }

  // Opens (and caches) the account's session so a fault hits an activity
  // call rather than the opening sequence.
  std::shared_ptr<WSSSession> OpenSession(const std::shared_ptr<WSSClient>& client,
                                          std::int64_t uid, const std::string& cookie);
  // Adds a fault; fails the test when the simulator refuses it.
  void AddFault(const json& fault);
  // Polls the simulator's log (bounded) until fn has at least n entries.
  json WaitForLog(const std::string& fn, std::size_t n = 1,
                  std::chrono::milliseconds limit = 4000ms);
  // Every WSS log entry since the last reset, oldest first.
  json WSSLog();
  // Checks an error text for the canary and returns it unchanged.
  std::string NoCanary(const std::string& text);

  static testsupport::Sim* sim() { return sim_.get(); }

  std::shared_ptr<LogSink> sink_;

 private:
  static std::unique_ptr<testsupport::Sim> sim_;
  static std::unique_ptr<Runtime> runtime_;
  static std::string startError_;
};

}  // namespace quillot::transport::wsstest
