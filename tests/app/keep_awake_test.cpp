// The keep-awake request against a system bus that hangs: a socket that takes
// connections and never answers. Neither the request nor the run waits for it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/keep_awake.hpp"
#include "app_fixture.hpp"

namespace quillot::testing {
namespace {

// Listens on a fresh socket file and never accepts: a connection is made,
// and then nothing ever answers it. Closing it lets every waiting asker fail.
class HungBus {
 public:
  HungBus() {
    char dir[] = "/tmp/quillot-hung-bus-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/bus";
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, 16) == 0;
  }
  ~HungBus() {
    Close();
    std::filesystem::remove_all(dir_);
  }
  bool Ok() const { return ok_; }
  std::string Address() const { return "unix:path=" + path_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST(DesktopKeepAwake, RequestReturnsAtOnceWhileTheBusHangs) {
  HungBus bus;
  ASSERT_TRUE(bus.Ok());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
  std::mutex mu;
  std::vector<std::string> failures;
  {
    app::DesktopKeepAwake awake([&](std::string why) {
      std::lock_guard lock(mu);
      failures.push_back(std::move(why));
    });
    awake.Request("定时监控进行中");
    EXPECT_EQ(awake.Pending(), 1);  // still asking, and this thread is free
    awake.Release();
    bus.Close();
    ASSERT_TRUE(Eventually([&] { return awake.Pending() == 0; }));
    std::lock_guard lock(mu);
    EXPECT_EQ(failures.size(), 1u);
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillot-test-bus", 1);
}

class KeepAwakeRun : public AppFixture {};

TEST_F(KeepAwakeRun, TheRunNeverWaitsForAHungBus) {
  HungBus bus;
  ASSERT_TRUE(bus.Ok());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.Address().c_str(), 1);
  // One io thread: a request that held it would hold the whole run.
  app = std::make_unique<app::App>(
      [this](const app::Config&, transport::Logger) -> Result<transport::ClientHandle> {
        return transport::ClientHandle{client, [] {}};
      },
      1);
  Start();
  client->list = [](std::int64_t) { return Ok(PrizeList({Prize(9, "别的")})); };
  ASSERT_TRUE(app->StartMonitor(Cfg(2)));
  ASSERT_TRUE(Eventually([&] {
    auto states = emitter->States();
    return !app->IsRunning() && !states.empty() && states.back() == "已停止";
  }));
  EXPECT_EQ(client->CallsOf("list").size(), 2u);
  // The whole run went by while the login manager was still being asked.
  auto refused = [&] {
    for (const auto& e : Logs())
      if (e.Message.starts_with("无法阻止系统休眠: ")) return true;
    return false;
  };
  EXPECT_FALSE(refused());
  bus.Close();
  EXPECT_TRUE(Eventually(refused));
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillot-test-bus", 1);
}

}  // namespace
}  // namespace quillot::testing
