// Idle keep-alive connections per host, shared by every concurrent call of one
// HTTP client, so that a TLS handshake is paid once per connection and never
// again while the connection lives. Connections opened ahead (Warm) go to
// calls that wait for them: a call that finds nothing idle while such a dial
// is under way takes that one rather than opening another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "async/context.hpp"
#include "core/error.hpp"
#include "transport/http_connection.hpp"
#include "transport/proxy.hpp"

namespace quillot::transport {

struct PoolStats {
  std::uint64_t dials = 0;       // connections opened (TLS handshakes started)
  std::uint64_t handshakes = 0;  // TLS handshakes completed
  std::uint64_t reuses = 0;      // requests served by an idle connection
  std::uint64_t stale = 0;       // idle connections found closed and replaced
  std::uint64_t misses = 0;      // requests that had to open their own connection
  std::size_t idle = 0;          // connections idle right now
  std::size_t waiting = 0;       // calls waiting right now for a connection Warm is opening
};

class HTTPPool {
 public:
  struct Options {
    std::size_t maxIdlePerHost = 1024;
    std::chrono::seconds idleTimeout{90};
  };

  HTTPPool(std::shared_ptr<ssl::context> tls, Options options);
  ~HTTPPool();

  // An idle connection to host:port that is still open, else one that Warm
  // is opening (when there are more under way than calls waiting), else a
  // new one (dialled through proxy when it applies, and handshaken, under ctx).
  boost::asio::awaitable<Result<std::unique_ptr<HTTPConnection>>> Get(ContextPtr ctx,
                                                                      const std::string& host,
                                                                      const std::string& port,
                                                                      const ProxyEnv& proxy);
  // Always a new connection.
  boost::asio::awaitable<Result<std::unique_ptr<HTTPConnection>>> Dial(ContextPtr ctx,
                                                                       const std::string& host,
                                                                       const std::string& port,
                                                                       const ProxyEnv& proxy);
  // Opens one connection ahead of need: it goes to a call waiting in Get, or
  // else idle into the pool. A failure is returned (and wakes a waiting call
  // to open its own).
  boost::asio::awaitable<Status> Warm(ContextPtr ctx, const std::string& host,
                                      const std::string& port, const ProxyEnv& proxy);
  // Returns a connection that finished a request and may serve another: to
  // the longest-waiting call, else idle into the pool.
  void Put(const std::string& host, const std::string& port, std::unique_ptr<HTTPConnection> conn);

  std::size_t Idle(const std::string& host, const std::string& port) const;
  PoolStats Stats() const;

 private:
  // A call waiting for a connection; it receives one, or none (open your own).
  using Handoff = boost::asio::experimental::concurrent_channel<void(
      boost::system::error_code, std::unique_ptr<HTTPConnection>)>;
  struct Host {
    std::vector<std::unique_ptr<HTTPConnection>> idle;
    std::size_t warming = 0;  // Warm dials under way
    std::deque<std::shared_ptr<Handoff>> waiters;
  };

  static std::string key(const std::string& host, const std::string& port);
  boost::asio::awaitable<Result<std::unique_ptr<HTTPConnection>>> awaitHandoff(
      ContextPtr ctx, const std::string& host, const std::string& port,
      std::shared_ptr<Handoff> waiter);
  // The longest-waiting call, off the queue; null when none. Holds mu_.
  std::shared_ptr<Handoff> takeWaiter(Host& h);

  std::shared_ptr<ssl::context> tls_;
  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Host> hosts_;
  std::atomic<std::uint64_t> dials_{0}, handshakes_{0}, reuses_{0}, stale_{0}, misses_{0};
};

}  // namespace quillot::transport
