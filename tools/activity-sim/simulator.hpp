// Everything the three listeners share, and the listeners themselves. Each
// connection runs as one coroutine on a strand of its own; the shared parts
// guard themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "faults.hpp"
#include "path.hpp"
#include "request_log.hpp"
#include "service.hpp"
#include "sim_clock.hpp"

namespace quillot::sim {

struct Simulator {
  Simulator(State initial, boost::asio::ssl::context tlsContext, std::size_t logLimit)
      : service(std::move(initial)), log(logLimit), tls(std::move(tlsContext)) {}

  Service service;
  FaultTable faults;
  RequestLog log;
  Stats stats;
  SimClock clock;
  NetPath path;
  // One number per accepted connection, shared by both TLS ports.
  std::atomic<std::int64_t> nextConn{1};
  boost::asio::ssl::context tls;
  // What a control request must carry as "Authorization: Bearer <token>";
  // empty only when started with --no-control-token.
  std::string controlToken;
};

// Accept loops; they run until the acceptor is closed or the context stops.
boost::asio::awaitable<void> ServeHttps(Simulator& sim, boost::asio::ip::tcp::acceptor acceptor);
boost::asio::awaitable<void> ServeWss(Simulator& sim, boost::asio::ip::tcp::acceptor acceptor);
boost::asio::awaitable<void> ServeControl(Simulator& sim, boost::asio::ip::tcp::acceptor acceptor);

}  // namespace quillot::sim
