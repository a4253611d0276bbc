// An App wired to a scripted client and a recording emitter. Every account
// carries a canary in its cookie; TearDown checks that it leaked nowhere.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../sniper/scripted_client.hpp"
#include "app/app.hpp"
#include "app/client_factory.hpp"
#include "recording_emitter.hpp"

namespace quillot::testing {

inline constexpr const char* kCanary = "CANARY-COOKIE-51c9";

// Each line holds a yyuid, a guid and a token carrying the canary, so every parsed account has the
// canary in its cookie.
inline std::string CookieLine(std::int64_t uid) {
  return "yyuid=" + std::to_string(uid) + "; guid=g" + std::to_string(uid) + "; token=" + kCanary;
}

// Gives n lines with consecutive uids starting at first, each ending in a newline; CookieText(2)
// yields uids 1001 and 1002.
inline std::string CookieText(int n, std::int64_t first = 1001) {
  std::string text;
  for (int i = 0; i < n; ++i) text += CookieLine(first + i) + "\n";
  return text;
}

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Desktop notices of these runs go nowhere, whatever session runs the tests.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillot-test-bus", 1);
    // Nor do they ask the real login manager to keep the machine awake.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillot-test-bus", 1);
    client = std::make_shared<ScriptedClient>();
    // The factory records the config and logger it was given and counts creations. It fails with
    // kInvalidInput when factoryError is set; otherwise it hands out the shared scripted client.
    app = std::make_unique<app::App>(
        [this](const app::Config& cfg,
               transport::Logger logger) -> Result<transport::ClientHandle> {
          std::lock_guard lock(mu);
          lastConfig = cfg;
          lastLogger = logger;
          ++clientsMade;
          if (!factoryError.empty()) return Fail(ErrorCode::kInvalidInput, factoryError);
          // The closer counts closings, so tests can compare clientsClosed with clientsMade.
          return transport::ClientHandle{client, [this] {
                                           std::lock_guard lock(mu);
                                           ++clientsClosed;
                                         }};
        },
        2);
    // The emitter is only attached in Start, so events raised before Start are not recorded.
    emitter = std::make_shared<RecordingEmitter>();
  }

  void TearDown() override {
    // Stopping and waiting first means no run is still writing logs while they are scanned.
    app->StopMonitor();
    Eventually([&] { return !app->IsRunning(); });
    for (const auto& e : app->GetLogs()) ExpectNoCanary(e.Message);
    // The app is reset before the payloads are scanned, so anything emitted during shutdown is
    // checked too.
    app.reset();
    for (const auto& [name, payload] : emitter->All()) ExpectNoCanary(payload.dump());
  }

  void Start() { app->Startup(emitter); }

  std::vector<app::LogEntry> Logs() { return app->GetLogs(); }
  static void ExpectNoCanary(const std::string& text) {
    EXPECT_EQ(text.find(kCanary), std::string::npos) << text;
  }

  app::Config Cfg(int accounts = 2) {
    app::Config c;
    c.Transport = "http";
    c.SID = 100;
    c.PID = 5;
    c.CookieText = CookieText(accounts);
    c.Concurrency = 2;
    c.TimeoutSec = 5;
    c.DelayMS = 1;
    c.Loops = 1;
    return c;
  }

  bool HasLog(std::string_view level, std::string_view message) {
    for (auto& e : Logs())
      if (e.Level == level && e.Message == message) return true;
    return false;
  }

  // Guards the fields the factory writes: lastConfig, lastLogger and both counters.
  std::mutex mu;
  app::Config lastConfig;
  transport::Logger lastLogger;
  int clientsMade = 0;
  int clientsClosed = 0;
  std::string factoryError;

  std::shared_ptr<ScriptedClient> client;
  std::shared_ptr<RecordingEmitter> emitter;
  std::unique_ptr<app::App> app;
};

}  // namespace quillot::testing
