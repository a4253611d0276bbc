// One keep-alive HTTPS connection: a TLS stream over a dialled socket, with its
// read buffer, which an idle connection gives back. Every operation runs on the connection's strand
// and is bound to a context, so an ended context closes the socket at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>

#include "async/context.hpp"
#include "core/error.hpp"
#include "transport/tls.hpp"
#include "transport/tls_stream.hpp"

namespace quillot::transport {

// Upper bound for a response body as received; the service's answers are a
// few kilobytes, so this only stops a runaway peer from filling memory.
inline constexpr std::size_t kMaxResponseBody = 16 * 1024 * 1024;

// The packet bytes travel as the body without being copied into a string.
using HTTPRequest = boost::beast::http::request<boost::beast::http::vector_body<std::uint8_t>>;

struct RoundTrip {
  Status status;          // transport failure, if any
  bool sent = false;      // false: the server cannot have seen the request
  unsigned code = 0;      // HTTP status
  std::string body;       // as received
  std::string date;       // the final answer's Date header, as sent
  bool reusable = false;  // the connection may serve another request
};

class HTTPConnection {
 public:
  using Clock = std::chrono::steady_clock;
  using Stream = TLSStream;

  HTTPConnection(boost::asio::ip::tcp::socket socket, ssl::context& tls);
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  // TLS handshake with SNI and host-name verification for host. A failed
  // handshake is a kTransport error whose text is lead and the cause.
  boost::asio::awaitable<Status> Handshake(ContextPtr ctx, std::string host,
                                           std::string lead = "tls handshake: ");

  // Writes req and reads the whole response.
  boost::asio::awaitable<RoundTrip> Exchange(ContextPtr ctx, const HTTPRequest& req);

  // True when the peer has closed, or has sent anything after the last
  // answer (read or not): such a connection must not carry a request, or
  // one call's answer could reach the next call.
  bool PeerGone() const;

  Clock::time_point idleSince;
  bool reused = false;  // has served a request before

  struct Shared;  // stream and buffer, shared with operations in flight

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace quillot::transport
