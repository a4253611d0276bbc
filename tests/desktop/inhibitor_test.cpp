// The sleep inhibitor against a stand-in login manager on a private bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/inhibitor.hpp"
#include "private_bus.hpp"

namespace quillot::testing {
namespace {

// Points the system bus at the given address for one test.
class SystemBusAt {
 public:
  explicit SystemBusAt(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusAt() {
    if (old_.empty())
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

// The stand-in's record once it has n lines, or as it is after ~5 s.
std::vector<std::string> callsOnce(const PrivateBus& bus, std::size_t n) {
  for (int i = 0; i < 100 && bus.Calls().size() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return bus.Calls();
}

TEST(DesktopInhibitor, HoldsTheLockUntilReleased) {
  PrivateBus bus(QUILLOT_STAND_IN_LOGIN_MANAGER);
  ASSERT_TRUE(bus.Ready());
  SystemBusAt at(bus.Address());
  const std::string call = "sleep:idle\tQuillot\t定时监控进行中\tblock";
  {
    auto held = desktop::Inhibitor::Acquire("定时监控进行中");
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_TRUE(held->Held());
    // Moving the lock keeps it held.
    desktop::Inhibitor moved = std::move(*held);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(bus.Calls(), std::vector<std::string>{call});
  }
  EXPECT_EQ(callsOnce(bus, 2), (std::vector<std::string>{call, "released"}));

  // Release() lets go before the end of the object's life, once.
  auto again = desktop::Inhibitor::Acquire("定时监控进行中");
  ASSERT_TRUE(again);
  again->Release();
  EXPECT_FALSE(again->Held());
  EXPECT_EQ(callsOnce(bus, 4), (std::vector<std::string>{call, "released", call, "released"}));
}

TEST(DesktopInhibitor, MissingBusOrServiceIsAClearError) {
  {
    SystemBusAt at("unix:path=/nonexistent/quillot-system-bus");
    auto r = desktop::Inhibitor::Acquire("x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorCode::kTransport));
    EXPECT_NE(r.error().message.find("system bus"), std::string::npos) << r.error().message;
  }
  // A bus without a login manager: the call fails at once rather than hanging.
  PrivateBus bus("");
  ASSERT_TRUE(bus.Ready());
  SystemBusAt at(bus.Address());
  auto r = desktop::Inhibitor::Acquire("x", std::chrono::seconds(2));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Inhibit failed"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace quillot::testing
