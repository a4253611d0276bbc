// The opening handshake's rules with no socket: RFC 6455's worked key, fresh
// keys, and a table of server answers to our upgrade.
#include <gtest/gtest.h>

#include <set>

#include <boost/beast/websocket/error.hpp>

#include "huya/base64.hpp"
#include "transport/wss_handshake.hpp"

namespace quillot::transport {
namespace {

namespace http = boost::beast::http;
namespace ws = boost::beast::websocket;

// The accept value is derived from the client's key; this checks one known pair.
TEST(WSSHandshake, AcceptOfTheRFCSampleKey) {
  EXPECT_EQ(WSSAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WSSHandshake, KeysAreSixteenFreshBytes) {
  std::set<std::string> seen;
  // Eight keys must each decode to exactly 16 bytes and all be distinct, so a constant or reused
  // key fails the test.
  for (int i = 0; i < 8; ++i) {
    const auto key = NewWSSKey();
    const auto raw = huya::Base64Decode(key);
    ASSERT_TRUE(raw) << key;
    EXPECT_EQ(raw->size(), 16u);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(WSSHandshake, UpgradeAnswers) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // Builds a valid 101 answer whose accept matches key. Each case changes one thing in it and
  // expects one error code.
  auto good = [&] {
    http::response<http::string_body> res{http::status::switching_protocols, 11};
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::upgrade, "websocket");
    res.set(http::field::sec_websocket_accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    return res;
  };
  struct Case {
    const char* name;
    std::function<void(http::response<http::string_body>&)> change;
    boost::beast::error_code want;
  };
  // An empty error code means the answer is accepted. The last case uses the accept of a fresh
  // key, which cannot match key.
  const std::vector<Case> cases = {
      {"accepted", [](auto&) {}, {}},
      {"tokens among others, any case",
       [](auto& r) {
         // Both fields pass here, so tokens must be matched case-insensitively and found within
         // comma-separated lists.
         r.set(http::field::connection, "keep-alive, UPGRADE");
         r.set(http::field::upgrade, "WebSocket");
       },
       {}},
      {"declined", [](auto& r) { r.result(http::status::ok); }, ws::error::upgrade_declined},
      {"HTTP/1.0", [](auto& r) { r.version(10); }, ws::error::bad_http_version},
      {"no Connection", [](auto& r) { r.erase(http::field::connection); },
       ws::error::no_connection},
      {"Connection without upgrade", [](auto& r) { r.set(http::field::connection, "close"); },
       ws::error::no_connection_upgrade},
      {"no Upgrade", [](auto& r) { r.erase(http::field::upgrade); }, ws::error::no_upgrade},
      {"Upgrade not websocket", [](auto& r) { r.set(http::field::upgrade, "h2c"); },
       ws::error::no_upgrade_websocket},
      {"no accept", [](auto& r) { r.erase(http::field::sec_websocket_accept); },
       ws::error::no_sec_accept},
      {"another key's accept",
       [](auto& r) { r.set(http::field::sec_websocket_accept, WSSAcceptFor(NewWSSKey())); },
       ws::error::bad_sec_accept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = good();
    c.change(res);
    // The error code returned for each changed answer must equal the one in the table.
    EXPECT_EQ(CheckWSSUpgradeAnswer(res, key), c.want);
  }
}

}  // namespace
}  // namespace quillot::transport
