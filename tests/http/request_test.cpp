#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http/write.hpp>

#include "transport/endpoints.hpp"
#include "transport/http_client.hpp"

namespace quillot::transport {
namespace {

TEST(Endpoint, SplitsHostPortTargetAndASafeDisplayForm) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* target;
    const char* display;
  } cases[] = {
      {"https://wup.huya.com/", "wup.huya.com", "443", "wup.huya.com", "/",
       "https://wup.huya.com/"},
      {"https://wup.huya.com", "wup.huya.com", "443", "wup.huya.com", "/", "https://wup.huya.com/"},
      {"HTTPS://127.0.0.1:8443/", "127.0.0.1", "8443", "127.0.0.1:8443", "/",
       "https://127.0.0.1:8443/"},
      {"https://[::1]:9/rpc", "::1", "9", "[::1]:9", "/rpc", "https://[::1]:9/rpc"},
      {"https://user:pw@h.example/p?k=secret#frag", "h.example", "443", "h.example", "/p?k=secret",
       "https://h.example/p"},
      {"https://h.example?k=secret", "h.example", "443", "h.example", "/?k=secret",
       "https://h.example/"},
  };
  for (const auto& c : cases) {
    auto ep = ParseEndpoint(c.url);
    ASSERT_TRUE(ep) << c.url << ": " << ep.error().message;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
    EXPECT_EQ(ep->display, c.display) << c.url;
  }
  for (const char* bad : {"http://wup.huya.com/", "wup.huya.com", "https://", "https://:443/",
                          "https://h:0/", "https://h:65536/", "https://h:8x/", "https://[::1/"}) {
    EXPECT_FALSE(ParseEndpoint(bad)) << bad;
  }
}

TEST(Endpoint, BuiltInDefaults) {
  EXPECT_EQ(kBuiltinEndpoint, "https://wup.huya.com/");
  EXPECT_EQ(kPageOrigin, "https://hd.huya.com");
  EXPECT_EQ(kDefaultWSSHost, "cdnws.api.huya.com");
}

// Each case runs in a fresh process: the variable is read once per process.
TEST(DefaultEndpoint, TheDevelopmentSwitchIsReadOnceAtFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("QUILLOT_RPC_ENDPOINT");
        std::exit(DefaultEndpoint() == kBuiltinEndpoint ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::setenv("QUILLOT_RPC_ENDPOINT", "https://127.0.0.1:9/", 1);
        bool ok = DefaultEndpoint() == "https://127.0.0.1:9/";
        ::setenv("QUILLOT_RPC_ENDPOINT", "https://later.example/", 1);
        ok = ok && DefaultEndpoint() == "https://127.0.0.1:9/" &&
             NewHTTPClient(nullptr)->options().endpoint == "https://127.0.0.1:9/";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Request, CarriesTheBaseInfoInTheQueryAndTheFiveHeadersInOrder) {
  auto ep = ParseEndpoint("https://wup.huya.com/");
  ASSERT_TRUE(ep);
  HTTPRequest req = BuildHTTPRequest(*ep, "AAEC%2B%3D", taf::ByteBuffer{1, 2, 3, 0});
  std::ostringstream wire;
  wire << req;
  const std::string text = wire.str();
  const std::string head = text.substr(0, text.find("\r\n\r\n") + 4);
  EXPECT_EQ(head,
            "POST /?baseinfo=AAEC%2B%3D HTTP/1.1\r\n"
            "Host: wup.huya.com\r\n"
            "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
            "like Gecko) Chrome/149.0.0.0 Safari/537.36\r\n"
            "Origin: https://hd.huya.com\r\n"
            "Referer: https://hd.huya.com/\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Accept-Language: zh-CN,zh;q=0.9\r\n"
            "Content-Length: 4\r\n\r\n");
  EXPECT_EQ(text.substr(head.size()), std::string("\x01\x02\x03\x00", 4));
}

TEST(Client, DefaultsAndLogFormatting) {
  std::vector<std::string> lines;
  auto client = NewHTTPClient([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(client->options().endpoint, DefaultEndpoint());
  EXPECT_EQ(client->options().callTimeout, std::chrono::seconds(15));
  client->logf("[HTTP] POST %s.%s body=%dB", "webActUI", "getUserScore", 57);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[HTTP] POST webActUI.getUserScore body=57B");

  auto silent = NewHTTPClient(nullptr);
  silent->logf("nothing %d", 1);  // must not crash without a logger
}

TEST(Client, BuildUserNormalisesTheCookie) {
  auto client = NewHTTPClient(nullptr);
  auto user = client->buildUser(42, " a=1 ; b=2; a=3 ", "web&1.0&huya");
  EXPECT_EQ(user.UID, 42);
  EXPECT_EQ(user.Cookie, "a=3; b=2");
  EXPECT_EQ(user.HuyaUA, "web&1.0&huya");
  EXPECT_TRUE(user.GUID.empty());
}

}  // namespace
}  // namespace quillot::transport
