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

// A password written plainly and percent-encoded, with characters that end
// an address when they stand outside the user part.
constexpr std::string_view kCanaryParts[] = {"CANARY", "PW42", "CAN%41RY"};

void ExpectNoCanary(const std::string& text) {
  for (auto part : kCanaryParts) EXPECT_EQ(text.find(part), std::string::npos) << text;
}

TEST(ProxyURL, AMalformedOrUnsupportedAddressNeverQuotesTheUserPart) {
  struct Case {
    const char* raw;
    const char* error;
  } cases[] = {
      {"socks5://user:CANARYPW42@proxy:1080", "proxy: unsupported scheme \"socks5\""},
      {"HTTPS://user:CANARYPW42@proxy:443", "proxy: unsupported scheme \"https\""},
      {"http://user:CANARYPW42@proxy:99999",
       "proxy: invalid port in the proxy address \"proxy:99999\""},
      {"http://CANARY:PW42@proxy:8x", "proxy: invalid port in the proxy address \"proxy:8x\""},
      {"http://user:CANARYPW42@:3128", "proxy: invalid proxy address \":3128\""},
      {"http://user:CANARYPW42@[::1:3128", "proxy: invalid proxy address \"[::1:3128\""},
      {"http://user:CAN%41RY%ZZPW42@proxy:3128", "proxy: invalid user part in the proxy address"},
      {"http://user:CAN%41RY/PW42@proxy:0", "proxy: invalid port in the proxy address \"proxy:0\""},
      {"http://user:CANARY#PW42@proxy:x", "proxy: invalid port in the proxy address \"proxy:x\""},
      {"http://user:CANARY?PW42@proxy:65536",
       "proxy: invalid port in the proxy address \"proxy:65536\""},
      {"user:CANARY://PW42@proxy:x", "proxy: invalid port in the proxy address \"proxy:x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = ParseProxyURL(c.raw);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(r.error().Is(ErrorCode::kInvalidInput));
    ExpectNoCanary(r.error().message);
  }
}

TEST(ProxyURL, AUserPartMayHoldWhatWouldEndTheAddress) {
  struct Case {
    const char* raw;
    const char* credentials;
  } cases[] = {
      {"http://user:pa/ss@proxy:3128", "user:pa/ss"},
      {"http://user:p#a?s@proxy:3128/", "user:p#a?s"},
      {"http://us://er:pw@proxy:3128", "us://er:pw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto p = ParseProxyURL(c.raw);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->host, "proxy");
    EXPECT_EQ(p->port, "3128");
    EXPECT_EQ(p->authorization, "Basic " + huya::Base64Encode(c.credentials));
  }
}

TEST(ProxyURL, SecretsAreMaskedInQuotedText) {
  auto p = ParseProxyURL("http://us%65r:CAN%41RY@proxy:3128");
  ASSERT_TRUE(p);
  const std::string token = p->authorization.substr(6);
  EXPECT_EQ(MaskSecrets("407 got " + token + " for user CANARY CAN%41RY us%65r", p->secrets),
            "407 got *** for *** *** *** ***");
  // One secret inside another: the longer is masked whole, whatever the order.
  for (const char* raw : {"http://bob:bob2024@proxy:3128", "http://bob2024:bob@proxy:3128"}) {
    auto q = ParseProxyURL(raw);
    ASSERT_TRUE(q);
    EXPECT_EQ(MaskSecrets("got bob:bob2024 and bob2024:bob", q->secrets), "got ***:*** and ***:***")
        << raw;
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
