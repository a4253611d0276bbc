// Shared setup of the HTTPS integration tests: one simulator per test program
// (reset before every test), a runtime, and clients pointed at the simulator
// whose log lines are collected.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "async/runtime.hpp"
#include "support/sim.hpp"
#include "transport/http_client.hpp"

namespace quillot::transport::testing {

// An account of the simulator's example state whose cookie carries a marker
// that must never show up in an error or a log line. The repeated "a" makes
// the raw and the normalised form differ.
inline constexpr std::int64_t kUID = 1001;
inline constexpr std::string_view kCanary = "SECRETCANARY42";
inline constexpr std::string_view kCookie =
    " yyuid=1001; guid=g-77; udb_passport=SECRETCANARY42; a=1; a=2 ";
inline constexpr std::string_view kNormalisedCookie =
    "yyuid=1001; guid=g-77; udb_passport=SECRETCANARY42; a=2";
inline constexpr std::int32_t kSID = 100;

class HTTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;

  static testsupport::Sim& sim();
  static Runtime& runtime();

  // A client that records its log lines, for the simulator's endpoint unless
  // options name another.
  std::shared_ptr<HTTPClient> NewClient(HTTPClientOptions options = {});

  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    return BlockOn(runtime().executor(), std::move(task));
  }

  std::int64_t StatInt(const char* name);
  // Polls until done() holds, for at most limit; whether it came to hold.
  static bool WaitUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::vector<std::string> Lines();
  // Fails the test when text contains the cookie's marker or the base info.
  static void ExpectNoSecrets(const std::string& text);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quillot::transport::testing
