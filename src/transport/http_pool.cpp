#include "transport/http_pool.hpp"

#include "transport/dial.hpp"

namespace quillot::transport {

namespace asio = boost::asio;

HTTPPool::HTTPPool(std::shared_ptr<ssl::context> tls, Options options)
    : tls_(std::move(tls)), options_(std::move(options)) {}

HTTPPool::~HTTPPool() = default;

std::string HTTPPool::key(const std::string& host, const std::string& port) {
  return host + '\n' + port;
}

asio::awaitable<Result<std::unique_ptr<HTTPConnection>>> HTTPPool::Get(ContextPtr ctx,
                                                                       const std::string& host,
                                                                       const std::string& port,
                                                                       const ProxyEnv& proxy) {
  const auto now = HTTPConnection::Clock::now();
  std::vector<std::unique_ptr<HTTPConnection>> discard;
  std::unique_ptr<HTTPConnection> found;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key(host, port));
    if (it != idle_.end()) {
      auto& list = it->second;
      // Newest first: the most recently used connection is the likeliest to
      // be open still, and older ones age out instead of being kept warm.
      while (!list.empty() && !found) {
        auto conn = std::move(list.back());
        list.pop_back();
        if (now - conn->idleSince > options_.idleTimeout || conn->PeerGone()) {
          stale_.fetch_add(1, std::memory_order_relaxed);
          discard.push_back(std::move(conn));
        } else {
          found = std::move(conn);
        }
      }
    }
  }
  discard.clear();  // closes them, outside the lock
  if (found) {
    reuses_.fetch_add(1, std::memory_order_relaxed);
    co_return std::move(found);
  }
  co_return co_await Dial(std::move(ctx), host, port, proxy);
}

asio::awaitable<Result<std::unique_ptr<HTTPConnection>>> HTTPPool::Dial(ContextPtr ctx,
                                                                        const std::string& host,
                                                                        const std::string& port,
                                                                        const ProxyEnv& proxyEnv) {
  if (!tls_) co_return Fail(ErrorCode::kTransport, ClientTLSContextError());
  dials_.fetch_add(1, std::memory_order_relaxed);
  auto proxy = ProxyFor(proxyEnv, host, port);
  if (!proxy) co_return std::unexpected(proxy.error());
  Result<tcp::socket> socket = co_await DialTCPVia(ctx, host, port, std::move(*proxy));
  if (!socket) co_return std::unexpected(socket.error());
  auto conn = std::make_unique<HTTPConnection>(std::move(*socket), *tls_);
  if (auto hs = co_await conn->Handshake(ctx, host); !hs) co_return std::unexpected(hs.error());
  handshakes_.fetch_add(1, std::memory_order_relaxed);
  co_return std::move(conn);
}

void HTTPPool::Put(const std::string& host, const std::string& port,
                   std::unique_ptr<HTTPConnection> conn) {
  conn->idleSince = HTTPConnection::Clock::now();
  std::lock_guard lock(mu_);
  auto& list = idle_[key(host, port)];
  if (list.size() >= options_.maxIdlePerHost) return;  // conn closes here
  list.push_back(std::move(conn));
}

std::size_t HTTPPool::Idle(const std::string& host, const std::string& port) const {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key(host, port));
  return it == idle_.end() ? 0 : it->second.size();
}

PoolStats HTTPPool::Stats() const {
  PoolStats s;
  s.dials = dials_.load(std::memory_order_relaxed);
  s.handshakes = handshakes_.load(std::memory_order_relaxed);
  s.reuses = reuses_.load(std::memory_order_relaxed);
  s.stale = stale_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  for (const auto& [k, list] : idle_) s.idle += list.size();
  return s;
}

}  // namespace quillot::transport
