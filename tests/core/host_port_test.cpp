/*
 * Checks splitting host-and-port text into its parts and joining them back, where an IPv6 host
 * gets square brackets when a port is joined to it.
 */
#include "core/host_port.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillot {
namespace {

TEST(HostPortTest, Split) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string host, port;
  };
  // Without brackets, "fe80::1:8080" stays whole as a host, as "::1" does. An empty port after a
  // colon means no port. A bracket that is opened must be closed and followed directly by ':' or
  // by nothing.
  const Case cases[] = {
      {"example.com", true, "example.com", ""},
      {"example.com:8080", true, "example.com", "8080"},
      {"10.0.0.1:3128", true, "10.0.0.1", "3128"},
      {"[::1]:443", true, "::1", "443"},
      {"[::1]", true, "::1", ""},
      {"::1", true, "::1", ""},  // bare IPv6: never a port
      {"fe80::1:8080", true, "fe80::1:8080", ""},
      {"host:", true, "host", ""},
      {"", true, "", ""},
      {"[::1", false, "", ""},
      {"[::1]443", false, "", ""},
      {"[::1]x:443", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const auto hp = SplitHostPort(c.in);
    // A refused case gives no value, so its host and port are not checked.
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

TEST(HostPortTest, JoinBracketsIPv6AndRoundTrips) {
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  // The round trip covers hosts with and without colons, so Split removes exactly the brackets
  // that Join adds.
  for (std::string_view host : {"example.com", "::1", "2001:db8::2"}) {
    const auto hp = SplitHostPort(JoinHostPort(host, "8443"));
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->host, host);
    EXPECT_EQ(hp->port, "8443");
  }
}

}  // namespace
}  // namespace quillot
