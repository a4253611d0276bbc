#include "transport/proxy.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "huya/base64.hpp"

namespace quillot::transport {
namespace {

TEST(ProxyURL, ParsesTheFormsToolsAccept) {
  struct Case {
    const char* raw;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://proxy.example:3128", "proxy.example", "3128"},
      {"http://proxy.example", "proxy.example", "80"},
      {"proxy.example:8080", "proxy.example", "8080"},
      {"  HTTP://Proxy.Example:1/ ", "Proxy.Example", "1"},
      {"http://[::1]:3128/", "::1", "3128"},
      {"http://10.0.0.1:3128/some/path?x=1", "10.0.0.1", "3128"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxyURL(c.raw);
    ASSERT_TRUE(p) << c.raw << ": " << p.error().message;
    EXPECT_EQ(p->host, c.host) << c.raw;
    EXPECT_EQ(p->port, c.port) << c.raw;
    EXPECT_TRUE(p->authorization.empty()) << c.raw;
  }
}

TEST(ProxyURL, CredentialsBecomeBasicAuthAndNeverAppearInErrors) {
  auto p = ParseProxyURL("http://us%40er:p%3Ass@proxy:3128");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->authorization, "Basic " + huya::Base64Encode("us@er:p:ss"));

  for (const char* bad : {"socks5://user:secretpw@proxy:1080", "http://user:secretpw@proxy:99999",
                          "http://user:secretpw@:3128", "http://user:secretpw@[::1:3128"}) {
    auto r = ParseProxyURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message.find("secretpw"), std::string::npos) << r.error().message;
  }
}

TEST(NoProxy, MatchesLikeCommandLineTools) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool match;
  } cases[] = {
      {"", "wup.huya.com", "443", false},
      {"*", "wup.huya.com", "443", true},
      {"huya.com", "huya.com", "443", true},
      {"huya.com", "wup.huya.com", "443", true},
      {"huya.com", "notHuya.com", "443", false},
      {".huya.com", "wup.huya.com", "443", true},
      {".huya.com", "huya.com", "443", false},
      {"*.huya.com", "wup.huya.com", "443", true},
      {"HUYA.COM", "Wup.Huya.Com", "443", true},
      {"a.com, huya.com:443", "wup.huya.com", "443", true},
      {"huya.com:8443", "wup.huya.com", "443", false},
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"10.0.0.0/8", "ten.example", "443", false},
      {"192.168.1.7", "192.168.1.7", "443", true},
      {"fd00::/8", "fd12::1", "443", true},
      {"[::2]:443", "::2", "443", true},
      {" , ,", "wup.huya.com", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.list, c.host, c.port), c.match)
        << "'" << c.list << "' vs " << c.host << ":" << c.port;
  }
}

TEST(ProxyFor, LoopbackAndExemptHostsGoDirect) {
  ProxyEnv env{"http://proxy:3128", "internal.example", true};
  for (const char* host : {"127.0.0.1", "::1", "localhost", "a.localhost", "internal.example"}) {
    auto r = ProxyFor(env, host, "443");
    ASSERT_TRUE(r) << host;
    EXPECT_FALSE(r->has_value()) << host;
  }
  auto viaProxy = ProxyFor(env, "wup.huya.com", "443");
  ASSERT_TRUE(viaProxy && viaProxy->has_value());
  EXPECT_EQ((*viaProxy)->host, "proxy");

  env.directLoopback = false;
  auto loop = ProxyFor(env, "127.0.0.1", "443");
  ASSERT_TRUE(loop);
  EXPECT_TRUE(loop->has_value());

  auto none = ProxyFor(ProxyEnv{}, "wup.huya.com", "443");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto broken = ProxyFor(ProxyEnv{"ftp://proxy", "", true}, "wup.huya.com", "443");
  EXPECT_FALSE(broken);
}

TEST(ProxyEnvironment, UpperCaseNamesWinAndEmptyValuesAreIgnored) {
  ::setenv("HTTPS_PROXY", "http://upper:1", 1);
  ::setenv("https_proxy", "http://lower:2", 1);
  ::setenv("NO_PROXY", "", 1);
  ::setenv("no_proxy", "lower.example", 1);
  ProxyEnv env = ReadProxyEnv();
  EXPECT_EQ(env.httpsProxy, "http://upper:1");
  EXPECT_EQ(env.noProxy, "lower.example");
  ::unsetenv("HTTPS_PROXY");
  env = ReadProxyEnv();
  EXPECT_EQ(env.httpsProxy, "http://lower:2");
  ::unsetenv("https_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  EXPECT_TRUE(ReadProxyEnv().httpsProxy.empty());
}

}  // namespace
}  // namespace quillot::transport
