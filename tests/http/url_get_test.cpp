// A plain-HTTP GET to a listener on loopback that accepts, reads the request
// and never answers, as a stalled push service does: every time, the
// connection is closed once the call's context ends.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/context.hpp"
#include "async/runtime.hpp"
#include "transport/url_get.hpp"

namespace quillot::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  bool Ready() const { return ok_; }
  std::string Port() const { return std::to_string(port_); }

  // The next connection, or -1 after limit.
  int Accept(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  unsigned short port_ = 0;
};

// Reads what conn sends until the peer closes it; false if it is still open
// at limit.
bool ClosedBy(int conn, Clock::time_point limit) {
  char buf[4096];
  while (Clock::now() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
    pollfd p{conn, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) != 1) continue;
    const auto n = ::recv(conn, buf, sizeof buf, 0);
    if (n <= 0) return true;  // end of stream, or reset
  }
  return false;
}

TEST(URLGet, AnUnansweredGetIsClosedWhenItsContextEndsEveryTime) {
  SilentListener listener;
  ASSERT_TRUE(listener.Ready());
  Runtime runtime(4);  // as the program's pool: the call resumes on any thread
  constexpr auto kLimit = 200ms;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto ctx = Context::WithTimeout(Context::Background(), kLimit);
    auto answer = boost::asio::co_spawn(
        runtime.executor(),
        transport::SendGet(
            ctx, {.tls = false, .host = "127.0.0.1", .port = listener.Port(), .target = "/push"}),
        boost::asio::use_future);
    const int conn = listener.Accept(5s);
    ASSERT_GE(conn, 0);
    // The program gives up at its limit; 6 s more is room for a busy machine.
    EXPECT_TRUE(ClosedBy(conn, Clock::now() + kLimit + 6s)) << "still open";
    ::close(conn);
    ASSERT_EQ(answer.wait_for(6s), std::future_status::ready);
    auto code = answer.get();
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().code, ErrorCode::kDeadline) << code.error().message;
  }
}

}  // namespace
}  // namespace quillot::testing
