// Desktop notifications against a stand-in service on a private bus.
#include <gtest/gtest.h>

#include "desktop/notifications.hpp"
#include "private_bus.hpp"

namespace quillot::testing {
namespace {

TEST(DesktopNotifications, CallsReachTheServiceAsSent) {
  PrivateBus bus(QUILLOT_STAND_IN_NOTIFICATIONS);
  ASSERT_TRUE(bus.Ready());
  desktop::Notifications n(bus.Address());
  ASSERT_TRUE(n.Notify("兑换成功", "uid=1001 奖品=小黄鸭\n第二行"));
  // Bytes that are not UTF-8 would be refused by the bus: they are replaced.
  ASSERT_TRUE(n.Notify("t", std::string("a\xff") + "b"));
  EXPECT_EQ(bus.Calls(), (std::vector<std::string>{"兑换成功\tuid=1001 奖品=小黄鸭\\n第二行",
                                                   "t\ta\xef\xbf\xbd"
                                                   "b"}));
}

TEST(DesktopNotifications, MissingBusOrServiceIsAnErrorNotACrash) {
  desktop::Notifications noBus("unix:path=/nonexistent/quillot-bus");
  auto st = noBus.Notify("t", "b");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorCode::kTransport));

  // A bus without the service: the call fails at once rather than hanging.
  PrivateBus bus("");
  ASSERT_TRUE(bus.Ready());
  desktop::Notifications noService(bus.Address(), std::chrono::seconds(2));
  EXPECT_FALSE(noService.Notify("t", "b"));
}

}  // namespace
}  // namespace quillot::testing
