// Remembered accounts through a real gnome-keyring-daemon (run through
// tests/desktop/with_keyring.sh): saved by one App, loaded by the next,
// forgotten; the canary cookie is in no file at any step.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include "../desktop/keyring_checks.hpp"
#include "app_fixture.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;

class RememberedAccountsTest : public AppFixture {
 protected:
  void SetUp() override {
    if (!UnderPrivateKeyring()) GTEST_SKIP() << "runs through with_keyring.sh";
    // The fixture points the session bus nowhere; the keyring's is wanted here.
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    AppFixture::SetUp();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    app->SetKeyring(desktop::NewSecretKeyring(10s));
  }
  void TearDown() override {
    if (app) AppFixture::TearDown();
  }
  void expectNoFileHoldsTheCanary() {
    const auto hits = FilesHolding(kCanary);
    EXPECT_TRUE(hits.empty()) << hits.front();
  }
  // A fresh App on the same keyring, as at the program's next start.
  void restart() {
    AppFixture::TearDown();
    const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    AppFixture::SetUp();
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
    app->SetKeyring(desktop::NewSecretKeyring(10s));
  }
};

TEST_F(RememberedAccountsTest, SavedLoadedAndForgotten) {
  Start();
  ASSERT_TRUE(app->StoreAccounts(CookieText(2)));
  auto on = app->SetRememberAccounts(true);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(RunCommand("secret-tool lookup xdg:schema io.quillot.Account uid 1002"),
            CookieLine(1002));
  expectNoFileHoldsTheCanary();

  restart();
  EXPECT_FALSE(app->DefaultConfig().RememberAccounts);
  Start();
  app->StartLoadingRememberedAccounts();  // on a thread of its own, as the window does
  ASSERT_TRUE(Eventually([&] { return app->StoredAccounts().size() == 2; }));
  EXPECT_TRUE(app->DefaultConfig().RememberAccounts);
  for (const auto& a : app->StoredAccounts()) EXPECT_EQ(a.Source, app::AccountSource::kKeyring);
  auto c = Cfg(1);
  c.CookieText.clear();
  auto scores = app->QueryScores(c);
  ASSERT_TRUE(scores);
  ASSERT_EQ(scores->size(), 2u);
  EXPECT_EQ(client->CallsOf("score")[1].cookie, CookieLine(1002));
  expectNoFileHoldsTheCanary();

  ASSERT_TRUE(app->ForgetAccounts());
  EXPECT_EQ(RunCommand("secret-tool lookup xdg:schema io.quillot.Account uid 1001"), "");
  ASSERT_TRUE(app->SetRememberAccounts(false));
  EXPECT_EQ(RunCommand("secret-tool search --all xdg:schema io.quillot.Account 2>&1"), "");
  expectNoFileHoldsTheCanary();

  restart();
  ASSERT_TRUE(app->LoadRememberedAccounts());
  EXPECT_FALSE(app->RememberAccounts());
  EXPECT_TRUE(app->StoredAccounts().empty());
}

// A save that meets a stalled daemon (an unlock prompt left open) fails
// after the limit, says so, and deletes nothing: the next start still loads
// every account remembered before.
TEST_F(RememberedAccountsTest, AStalledSaveErasesNothing) {
  Start();
  ASSERT_TRUE(app->StoreAccounts(CookieText(2)));
  ASSERT_TRUE(app->SetRememberAccounts(true));
  app->SetKeyring(desktop::NewSecretKeyring(1s));
  const int daemon = SecretServicePID();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  auto stored = app->StoreAccounts(CookieLine(1003));
  kill(daemon, SIGCONT);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().code, ErrorCode::kDeadline);
  EXPECT_TRUE(app->RememberAccounts());

  restart();
  ASSERT_TRUE(app->LoadRememberedAccounts());
  EXPECT_TRUE(app->RememberAccounts());
  std::vector<std::int64_t> uids;
  for (const auto& a : app->StoredAccounts()) uids.push_back(a.UID);
  EXPECT_NE(std::find(uids.begin(), uids.end(), 1001), uids.end());
  EXPECT_NE(std::find(uids.begin(), uids.end(), 1002), uids.end());
  ASSERT_TRUE(app->SetRememberAccounts(false));
  expectNoFileHoldsTheCanary();
}

}  // namespace
}  // namespace quillot::testing
