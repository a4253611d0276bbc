// What a WebSocket stream needs of TLSStream beyond reading and writing: how
// to tear the connection down after a close handshake, and how to drop it at
// once (a timeout). Found by argument-dependent lookup.
#pragma once

#include <utility>

#include <openssl/ssl.h>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "transport/tls_stream.hpp"

namespace quillot::transport {

namespace detail {
// One non-blocking try at close_notify: the socket goes away right after, so
// a peer that does not read it loses nothing.
inline void SendCloseNotify(TLSStream& stream) {
  if (SSL* ssl = stream.native_handle(); ssl != nullptr && stream.socket().is_open()) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl);
    ERR_clear_error();
  }
}
}  // namespace detail

inline void teardown(boost::beast::role_type role, TLSStream& stream,
                     boost::system::error_code& ec) {
  detail::SendCloseNotify(stream);
  boost::beast::websocket::teardown(role, stream.socket(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TLSStream& stream, TeardownHandler&& handler) {
  detail::SendCloseNotify(stream);
  boost::beast::websocket::async_teardown(role, stream.socket(),
                                          std::forward<TeardownHandler>(handler));
}

inline void beast_close_socket(TLSStream& stream) {
  boost::system::error_code ignored;
  stream.socket().close(ignored);
}

}  // namespace quillot::transport
