// Picking the transport from the settings, and the identity the WebSocket
// transport sends. No network: neither client connects before an operation.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "huya/constants.hpp"
#include "transport/client.hpp"
#include "transport/endpoints.hpp"
#include "transport/http_client.hpp"
#include "transport/wss_client.hpp"

namespace quillot::transport {
namespace {

using namespace std::chrono_literals;

// Names the concrete client a transport name should produce, which is checked with
// dynamic_pointer_cast.
enum class Kind { HTTP, WSS };

TEST(TransportChoice, NamesSelectTheTransport) {
  struct Case {
    const char* name;
    Kind kind;
  };
  // Names are matched ignoring case and surrounding whitespace, and several spellings select each
  // transport.
  const Case cases[] = {
      {" HTTP ", Kind::HTTP}, {"Http", Kind::HTTP}, {"http", Kind::HTTP},
      {"WS", Kind::WSS},      {"wss", Kind::WSS},   {"WebSocket", Kind::WSS},
      {"\twss\n", Kind::WSS}, {"", Kind::WSS},      {" \t ", Kind::WSS},  // blank: the table's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Success yields both a client and a close function, while a failure carries an error message
    // instead.
    auto h = NewActivityClient({.transport = c.name});
    ASSERT_TRUE(h.has_value()) << h.error().message;
    ASSERT_TRUE(h->client);
    ASSERT_TRUE(h->close);
    if (c.kind == Kind::HTTP) {
      EXPECT_TRUE(std::dynamic_pointer_cast<HTTPClient>(h->client));
    } else {
      EXPECT_TRUE(std::dynamic_pointer_cast<WSSClient>(h->client));
    }
    // Each handle is closed so that no client outlives its case.
    h->close();
  }
}

TEST(TransportChoice, UnknownNameFailsWithTheTextAsGiven) {
  for (const char* name : {" Tcp ", "udp", "https", "web socket"}) {
    auto h = NewActivityClient({.transport = name, .callTimeout = 5000ms});
    ASSERT_FALSE(h.has_value()) << name;
    // The reported name keeps its original spaces and case, so " Tcp " stays padded in the
    // message.
    EXPECT_EQ(h.error().message, std::string("未知传输层: ") + name);
  }
}

TEST(TransportChoice, TimeoutReplacesDefaultsOnlyWhenPositive) {
  struct Case {
    std::chrono::milliseconds given;
    std::chrono::milliseconds http;
    std::chrono::milliseconds wss;
  };
  // A zero or negative timeout leaves each transport's own default, while a positive one replaces
  // both.
  const Case cases[] = {
      {0ms, kDefaultHTTPTimeLimit, kWSSDefaultCallTimeout},
      {-3000ms, kDefaultHTTPTimeLimit, kWSSDefaultCallTimeout},
      {2500ms, 2500ms, 2500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.count());
    auto http = NewActivityClient({.transport = "http", .callTimeout = c.given});
    ASSERT_TRUE(http.has_value());
    EXPECT_EQ(std::dynamic_pointer_cast<HTTPClient>(http->client)->options().callTimeout, c.http);
    auto wss = NewActivityClient({.transport = "wss", .callTimeout = c.given});
    ASSERT_TRUE(wss.has_value());
    EXPECT_EQ(std::dynamic_pointer_cast<WSSClient>(wss->client)->options().callTimeout, c.wss);
  }
}

TEST(TransportChoice, WSSHostIsTrimmedAndBlankKeepsTheDefault) {
  struct Case {
    const char* given;
    std::string want;
  };
  // Hosts are trimmed before use, and a host that is empty after trimming falls back to the
  // default.
  const Case cases[] = {
      {"", std::string(kDefaultWSSHost)},
      {"   ", std::string(kDefaultWSSHost)},
      {" 127.0.0.1:9443 ", "127.0.0.1:9443"},
      {"ws.example.test", "ws.example.test"},
  };
  for (const auto& c : cases) {
    auto h = NewActivityClient({.transport = "websocket", .wssHost = c.given});
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(std::dynamic_pointer_cast<WSSClient>(h->client)->options().host, c.want) << c.given;
  }
}

TEST(WSSClientDefaults, SettingsAndEmptyClose) {
  // A null argument still yields a client carrying the default settings.
  auto c = NewWSSClient(nullptr);
  EXPECT_EQ(c->options().host, kDefaultWSSHost);
  EXPECT_EQ(c->options().origin, kPageOrigin);
  // Only the user agent's length is checked, not its text.
  EXPECT_EQ(c->options().userAgent.size(), 111u);
  EXPECT_EQ(c->options().callTimeout, 10s);
  EXPECT_EQ(c->options().heartbeatInterval, 8s);
  // Closing a client that never opened a session is not an error, twice over.
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_TRUE(c->Close().has_value());
  // After closing, no cached session remains.
  EXPECT_EQ(c->cachedSessions(), 0u);
}

TEST(WSSClientIdentity, BuildUser) {
  // A later "a" wins and keeps the first place; GUID stays empty even when
  // the cookie has one.
  auto u = WSSClient::buildUser(-42, "a=1; guid=g1; b=2; a=3");
  EXPECT_EQ(u.UID, -42);
  EXPECT_EQ(u.GUID, "");
  EXPECT_EQ(u.Token, "");
  EXPECT_EQ(u.DeviceInfo, "");
  EXPECT_EQ(u.TokenType, 0);
  EXPECT_EQ(u.HuyaUA, huya::kWSSClientUA);
  // The rebuilt cookie joins its pairs with a semicolon and a space and keeps the guid pair in
  // place.
  EXPECT_EQ(u.Cookie, "a=3; guid=g1; b=2");
}

}  // namespace
}  // namespace quillot::transport
