// The WebSocket opening handshake's rules, with no I/O: a fresh key, the
// accept value a server must answer it with, and the check of the server's
// answer to our upgrade request.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace quillot::transport {

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64.
std::string NewWSSKey();

// What the server must answer to key: Base64(SHA-1(key + the protocol's GUID)).
std::string WSSAcceptFor(std::string_view key);

// Whether res accepts our upgrade with key; the error names what is wrong
// (Beast's WebSocket errors: upgrade_declined, no_sec_accept, …).
boost::beast::error_code CheckWSSUpgradeAnswer(
    const boost::beast::http::response<boost::beast::http::string_body>& res, std::string_view key);

}  // namespace quillot::transport
