#include "http_fixture.hpp"

#include <thread>

namespace quillot::transport::testing {

namespace {
std::unique_ptr<testsupport::Sim>& simSlot() {
  static std::unique_ptr<testsupport::Sim> sim;
  return sim;
}
std::string& startError() {
  static std::string error;
  return error;
}
}  // namespace

void HTTPTest::SetUpTestSuite() {
  if (simSlot() || !startError().empty()) return;
  // Start sets SSL_CERT_FILE before any client makes its TLS context.
  auto started = testsupport::Sim::Start();
  if (started) {
    simSlot() = std::move(*started);
  } else {
    startError() = started.error().message;
  }
}

void HTTPTest::SetUp() {
  ASSERT_TRUE(simSlot()) << "activity-sim did not start: " << startError();
  ASSERT_TRUE(sim().Reset()) << "reset failed";
}

testsupport::Sim& HTTPTest::sim() {
  return *simSlot();
}

Runtime& HTTPTest::runtime() {
  static Runtime rt(2);
  return rt;
}

std::shared_ptr<HTTPClient> HTTPTest::NewClient(HTTPClientOptions options) {
  options.logger = [this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  };
  if (options.endpoint.empty()) options.endpoint = sim().Endpoint();
  return NewHTTPClient(std::move(options));
}

std::int64_t HTTPTest::StatInt(const char* name) {
  auto stats = sim().Stats();
  EXPECT_TRUE(stats) << (stats ? "" : stats.error().message);
  return stats ? stats->value(name, std::int64_t{-1}) : -1;
}

bool HTTPTest::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> HTTPTest::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void HTTPTest::ExpectNoSecrets(const std::string& text) {
  EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
  EXPECT_EQ(text.find("baseinfo"), std::string::npos) << text;
}

}  // namespace quillot::transport::testing
