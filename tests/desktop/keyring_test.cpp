// The keyring against a real gnome-keyring-daemon on a private session bus
// (run through with_keyring.sh), checked from outside with secret-tool; and
// its faults: no Secret Service, a bus that never answers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "desktop/keyring.hpp"
#include "keyring_checks.hpp"
#include "private_bus.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCanary = "CANARY-COOKIE-7e2d";

std::string line(std::int64_t uid) {
  return "yyuid=" + std::to_string(uid) + "; token=" + kCanary;
}

TEST(KeyringLive, SavesLoadsAndClearsItemsOfItsSchema) {
  if (!UnderPrivateKeyring()) GTEST_SKIP() << "runs through with_keyring.sh";
  auto keyring = desktop::NewSecretKeyring(10s);
  auto on = keyring->Remembering();
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_FALSE(*on);

  ASSERT_TRUE(keyring->Save({{1002, line(1002)}, {1001, line(1001)}}));
  EXPECT_TRUE(*keyring->Remembering());
  // Seen from outside: one item per account, labelled and keyed by uid.
  EXPECT_EQ(RunCommand("secret-tool lookup xdg:schema io.quillot.Account uid 1001"), line(1001));
  const auto listed = RunCommand("secret-tool search --all xdg:schema io.quillot.Account 2>&1");
  EXPECT_NE(listed.find("label = Quillot 账号 1002"), std::string::npos) << listed;
  EXPECT_NE(listed.find("attribute.uid = 1001"), std::string::npos) << listed;

  auto items = keyring->Load();
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].uid, 1001);
  EXPECT_EQ((*items)[0].secret, line(1001));

  // Saving again leaves exactly the new set; a changed line replaces the old.
  ASSERT_TRUE(keyring->Save({{1002, line(1002) + "; v=2"}}));
  items = keyring->Load();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].secret, line(1002) + "; v=2");
  EXPECT_EQ(RunCommand("secret-tool lookup xdg:schema io.quillot.Account uid 1001"), "");

  // An empty set keeps the setting.
  ASSERT_TRUE(keyring->Save({}));
  EXPECT_TRUE(*keyring->Remembering());
  EXPECT_TRUE(keyring->Load()->empty());

  ASSERT_TRUE(keyring->Clear());
  EXPECT_FALSE(*keyring->Remembering());
  EXPECT_EQ(RunCommand("secret-tool search --all xdg:schema io.quillot.Account 2>&1"), "");
  EXPECT_TRUE(FilesHolding(kCanary).empty());
}

// A daemon that stops answering mid-save (as while an unlock prompt waits):
// each call gives up after its own limit, no thread of the keyring's is left
// running, and what the keyring held before is all still there.
TEST(KeyringLive, AStalledDaemonCostsTheLimitAndErasesNothing) {
  if (!UnderPrivateKeyring()) GTEST_SKIP() << "runs through with_keyring.sh";
  auto keyring = desktop::NewSecretKeyring(1s);
  ASSERT_TRUE(keyring->Save({{1001, line(1001)}, {1002, line(1002)}}));
  const int daemon = SecretServicePID();
  ASSERT_GT(daemon, 0);
  const auto threads = ThreadCount();

  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  const auto began = std::chrono::steady_clock::now();
  auto st = keyring->Save({{1003, line(1003)}});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(ThreadCount(), threads);
  kill(daemon, SIGCONT);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, ErrorCode::kDeadline);
  EXPECT_EQ(st.error().message, "钥匙环在 1000 ms 内没有回答 (会话总线无响应)");
  EXPECT_LT(took, 5s);  // one call's limit, with room for a busy machine

  auto items = keyring->Load();
  ASSERT_TRUE(items) << items.error().message;
  std::vector<std::int64_t> uids;
  for (const auto& i : *items) uids.push_back(i.uid);
  EXPECT_TRUE(std::find(uids.begin(), uids.end(), 1001) != uids.end());
  EXPECT_TRUE(std::find(uids.begin(), uids.end(), 1002) != uids.end());
  EXPECT_TRUE(*keyring->Remembering());
  ASSERT_TRUE(keyring->Clear());
}

// A locked keyring's accounts are an error to Load, never an empty answer
// that a later save would take for "nothing remembered". Leaves the login
// keyring locked, as the last test does.
TEST(KeyringLive, LoadingALockedKeyringFails) {
  if (!UnderPrivateKeyring()) GTEST_SKIP() << "runs through with_keyring.sh";
  auto keyring = desktop::NewSecretKeyring(10s);
  ASSERT_TRUE(keyring->Save({{1001, line(1001)}}));
  LockLoginKeyring();
  auto items = keyring->Load();
  ASSERT_FALSE(items) << items->size();
  EXPECT_TRUE(items.error().message.starts_with("钥匙环已锁定")) << items.error().message;
}

// Last of the live tests: it too leaves the login keyring locked.
TEST(KeyringLive, ALockedKeyringIsNamed) {
  if (!UnderPrivateKeyring()) GTEST_SKIP() << "runs through with_keyring.sh";
  auto keyring = desktop::NewSecretKeyring(10s);
  LockLoginKeyring();
  auto st = keyring->Save({{1001, line(1001)}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("钥匙环已锁定")) << st.error().message;
  EXPECT_EQ(st.error().message.find(kCanary), std::string::npos);
  EXPECT_TRUE(FilesHolding(kCanary).empty());
}

TEST(KeyringFault, NoSecretServiceIsNamed) {
  PrivateBus bus("");  // a bus with no services and nothing to start them
  ASSERT_TRUE(bus.Ready());
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.Address().c_str(), 1);
  auto keyring = desktop::NewSecretKeyring(10s);
  auto on = keyring->Remembering();
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().message.starts_with("没有可用的 Secret Service")) << on.error().message;
  auto st = keyring->Save({{1, line(1)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.find(kCanary), std::string::npos);
}

TEST(KeyringFault, ABusThatNeverAnswersCostsOnlyTheTimeLimit) {
  // Accepts connections and never says a word.
  char tmpl[] = "/tmp/quillot-mute-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  const auto path = (dir / "bus").string();
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  auto keyring = desktop::NewSecretKeyring(300ms);
  auto on = keyring->Remembering();
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().code, ErrorCode::kDeadline) << on.error().message;
  EXPECT_EQ(on.error().message, "钥匙环在 300 ms 内没有回答 (会话总线无响应)");
  close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillot::testing
