// Idle keep-alive connections per host, shared by every concurrent call of one
// HTTP client, so that a TLS handshake is paid once per connection and never
// again while the connection lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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
  std::size_t idle = 0;          // connections idle right now
};

class HTTPPool {
 public:
  struct Options {
    std::size_t maxIdlePerHost = 1024;
    std::chrono::seconds idleTimeout{90};
  };

  HTTPPool(std::shared_ptr<ssl::context> tls, Options options);
  ~HTTPPool();

  // An idle connection to host:port that is still open, else a new one
  // (dialled through proxy when it applies, and handshaken, under ctx).
  boost::asio::awaitable<Result<std::unique_ptr<HTTPConnection>>> Get(ContextPtr ctx,
                                                                      const std::string& host,
                                                                      const std::string& port,
                                                                      const ProxyEnv& proxy);
  // Always a new connection.
  boost::asio::awaitable<Result<std::unique_ptr<HTTPConnection>>> Dial(ContextPtr ctx,
                                                                       const std::string& host,
                                                                       const std::string& port,
                                                                       const ProxyEnv& proxy);
  // Returns a connection that finished a request and may serve another.
  void Put(const std::string& host, const std::string& port, std::unique_ptr<HTTPConnection> conn);

  std::size_t Idle(const std::string& host, const std::string& port) const;
  PoolStats Stats() const;

 private:
  static std::string key(const std::string& host, const std::string& port);

  std::shared_ptr<ssl::context> tls_;
  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<HTTPConnection>>> idle_;
  std::atomic<std::uint64_t> dials_{0}, handshakes_{0}, reuses_{0}, stale_{0};
};

}  // namespace quillot::transport
