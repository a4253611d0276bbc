// Desktop notifications against a stand-in service on a private bus.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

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
  // The body is markup to some servers: a prize name is text, not tags.
  ASSERT_TRUE(n.Notify("<b>t</b>", "<a href=\"x\">礼</a> & <img src=y> &amp;"));
  EXPECT_EQ(bus.Calls(),
            (std::vector<std::string>{
                "兑换成功\tuid=1001 奖品=小黄鸭\\n第二行",
                "t\ta\xef\xbf\xbd"
                "b",
                "<b>t</b>\t&lt;a href=\"x\"&gt;礼&lt;/a&gt; &amp; &lt;img src=y&gt; &amp;amp;"}));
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

TEST(DesktopNotifications, ABusThatNeverAnswersIsGivenUpOnTime) {
  // A socket that takes connections into its backlog and says nothing.
  const std::string path = ::testing::TempDir() + "quillot-silent-bus";
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  desktop::Notifications silent("unix:path=" + path, std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  auto st = silent.Notify("t", "b");
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(fd);
  ::unlink(path.c_str());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrorCode::kDeadline));
  EXPECT_EQ(st.error().message, "session bus connection failed: no answer within 300 ms");
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace quillot::testing
