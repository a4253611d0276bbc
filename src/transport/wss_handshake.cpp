/*
 * Implements the client side of the WebSocket opening handshake. NewWSSKey makes the key sent in
 * the request, and WSSAcceptFor derives the value the server must echo for it.
 * CheckWSSUpgradeAnswer applies the response checks in a fixed order and returns the first failure
 * as a Beast WebSocket error, or an empty code on success.
 */
#include "transport/wss_handshake.hpp"

#include <array>
#include <cstdint>

#include <openssl/sha.h>

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>

#include "core/random.hpp"
#include "core/text.hpp"
#include "huya/base64.hpp"

namespace quillot::transport {

namespace http = boost::beast::http;

namespace {

std::string base64(std::span<const std::uint8_t> bytes) {
  return huya::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// This matches one element of a comma-separated token list, so a Connection value such as
// "keep-alive, upgrade" passes.
bool hasToken(std::string_view list, std::string_view token) {
  return http::token_list{list}.exists(token);
}

}  // namespace

std::string NewWSSKey() {
  // 16 random bytes encode to a 24-character Base64 key.
  std::array<std::uint8_t, 16> raw{};
  RandomBytes(raw);
  return base64(raw);
}

std::string WSSAcceptFor(std::string_view key) {
  // The key is hashed as the Base64 text that was sent, not as its decoded bytes.
  const std::string text = Cat(key, "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return base64(digest);
}

boost::beast::error_code CheckWSSUpgradeAnswer(const http::response<http::string_body>& res,
                                               std::string_view key) {
  namespace ws = boost::beast::websocket;
  // Status and HTTP version are checked first, then Connection, then Upgrade, then the accept
  // value; the first failure decides the error.
  if (res.result() != http::status::switching_protocols) return ws::error::upgrade_declined;
  if (res.version() != 11) return ws::error::bad_http_version;
  const auto connection = res.find(http::field::connection);
  if (connection == res.end()) return ws::error::no_connection;
  if (!hasToken(connection->value(), "upgrade")) return ws::error::no_connection_upgrade;
  const auto upgrade = res.find(http::field::upgrade);
  if (upgrade == res.end()) return ws::error::no_upgrade;
  if (!hasToken(upgrade->value(), "websocket")) return ws::error::no_upgrade_websocket;
  const auto accept = res.find(http::field::sec_websocket_accept);
  if (accept == res.end()) return ws::error::no_sec_accept;
  // This is an exact string comparison against the accept value recomputed from our own key.
  if (accept->value() != WSSAcceptFor(key)) return ws::error::bad_sec_accept;
  return {};
}

}  // namespace quillot::transport
