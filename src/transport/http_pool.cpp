/*
 * Keeps idle TLS connections per host:port and hands them out in Get, preferring a still-open idle
 * one, then one a Warm dial will deliver, then a fresh Dial. Warm raises the host's warming count
 * before dialling, so a Get arriving meanwhile can queue a Handoff channel instead of dialling.
 * Put and a failed Warm serve queued calls oldest first. A null connection in the channel tells
 * the call to dial its own. All Host state is guarded by mu_, while the counters are atomics read
 * without it.
 */
#include "transport/http_pool.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/dial.hpp"

namespace quillot::transport {

namespace asio = boost::asio;

HTTPPool::HTTPPool(std::shared_ptr<ssl::context> tls, Options options)
    : tls_(std::move(tls)), options_(std::move(options)) {}

HTTPPool::~HTTPPool() = default;

// Joined by a newline, so host "h" and port "443" give "h\n443" and one Host entry per pair;
// operator[] creates that entry on first use and it stays in hosts_.
std::string HTTPPool::key(const std::string& host, const std::string& port) {
  return host + '\n' + port;
}

std::shared_ptr<HTTPPool::Handoff> HTTPPool::takeWaiter(Host& h) {
  if (h.waiters.empty()) return nullptr;
  auto w = std::move(h.waiters.front());
  h.waiters.pop_front();
  return w;
}

asio::awaitable<Result<std::unique_ptr<HTTPConnection>>> HTTPPool::Get(ContextPtr ctx,
                                                                       const std::string& host,
                                                                       const std::string& port,
                                                                       const ProxyEnv& proxy) {
  const auto ex = co_await asio::this_coro::executor;
  const auto now = HTTPConnection::Clock::now();
  std::vector<std::unique_ptr<HTTPConnection>> discard;
  std::unique_ptr<HTTPConnection> found;
  std::shared_ptr<Handoff> waiter;
  {
    std::lock_guard lock(mu_);
    auto& h = hosts_[key(host, port)];
    // Newest first: the most recently used connection is the likeliest to
    // be open still, and older ones age out instead of being kept warm.
    while (!h.idle.empty() && !found) {
      auto conn = std::move(h.idle.back());
      h.idle.pop_back();
      // An idle connection older than idleTimeout (90 s by default), or whose peer has closed or
      // sent unasked bytes, counts as stale and is kept aside so it is closed after the lock is
      // released.
      if (now - conn->idleSince > options_.idleTimeout || conn->PeerGone()) {
        stale_.fetch_add(1, std::memory_order_relaxed);
        discard.push_back(std::move(conn));
      } else {
        found = std::move(conn);
      }
    }
    // Queue only while Warm dials outnumber waiting calls, so every waiter has a dial to count on:
    // with warming 2 and one waiter, a second call queues but a third dials itself.
    if (!found && h.warming > h.waiters.size()) {
      waiter = std::make_shared<Handoff>(ex, 1);
      h.waiters.push_back(waiter);
    }
  }
  discard.clear();  // closes them, outside the lock
  if (found) {
    reuses_.fetch_add(1, std::memory_order_relaxed);
    co_return std::move(found);
  }
  if (waiter) {
    auto handed = co_await awaitHandoff(ctx, host, port, std::move(waiter));
    // An error (the context ended) or a connection ends the call here; a null connection with no
    // error means the Warm dial it counted on failed.
    if (!handed || *handed) {
      if (handed) reuses_.fetch_add(1, std::memory_order_relaxed);
      co_return handed;
    }
    // That dial failed: this call opens its own.
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  co_return co_await Dial(std::move(ctx), host, port, proxy);
}

asio::awaitable<Result<std::unique_ptr<HTTPConnection>>> HTTPPool::awaitHandoff(
    ContextPtr ctx, const std::string& host, const std::string& port,
    std::shared_ptr<Handoff> waiter) {
  // The end of ctx takes the call out of the queue and wakes it; a call
  // already served finds the connection in its channel instead.
  auto wake = ctx->OnDone([this, k = key(host, port), waiter] {
    bool queued = false;
    {
      std::lock_guard lock(mu_);
      auto& ws = hosts_[k].waiters;
      if (auto it = std::find(ws.begin(), ws.end(), waiter); it != ws.end()) {
        ws.erase(it);
        queued = true;
      }
    }
    // Only a waiter still in the queue is woken here; one already taken by Put or Warm gets its
    // value from that sender, so the channel never receives two values.
    if (queued) waiter->try_send(asio::error::operation_aborted, nullptr);
  });
  auto [ec, conn] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
  // The context can end after a connection was already sent; putting it back keeps it from being
  // closed unused.
  if (auto err = ctx->Err()) {
    if (conn) Put(host, port, std::move(conn));  // still good for another call
    co_return std::unexpected(*err);
  }
  co_return std::move(conn);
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

asio::awaitable<Status> HTTPPool::Warm(ContextPtr ctx, const std::string& host,
                                       const std::string& port, const ProxyEnv& proxy) {
  {
    std::lock_guard lock(mu_);
    // Raised before dialling so that Get calls arriving during the dial can queue for this
    // connection.
    ++hosts_[key(host, port)].warming;
  }
  auto conn = co_await Dial(std::move(ctx), host, port, proxy);
  std::shared_ptr<Handoff> uncovered;
  {
    std::lock_guard lock(mu_);
    auto& h = hosts_[key(host, port)];
    // With warming 1 and one waiter, a failed dial leaves warming at 0, and 1 > 0 holds, so the
    // front waiter is woken with null to dial its own.
    --h.warming;
    // A waiting call counted on this dial; with no other left for it, it
    // opens its own.
    if (!conn && h.waiters.size() > h.warming) uncovered = takeWaiter(h);
  }
  if (!conn) {
    if (uncovered) uncovered->try_send(boost::system::error_code{}, nullptr);
    co_return std::unexpected(conn.error());
  }
  // Put hands the new connection to the longest-waiting call, or else leaves it idle.
  Put(host, port, std::move(*conn));
  co_return Ok();
}

void HTTPPool::Put(const std::string& host, const std::string& port,
                   std::unique_ptr<HTTPConnection> conn) {
  // Stamped here so Get's idle-timeout check measures from the moment of return.
  conn->idleSince = HTTPConnection::Clock::now();
  std::shared_ptr<Handoff> waiter;
  {
    std::lock_guard lock(mu_);
    auto& h = hosts_[key(host, port)];
    waiter = takeWaiter(h);
    if (!waiter) {
      // Past maxIdlePerHost nothing is kept: the unique_ptr destroys the connection when Put
      // returns.
      if (h.idle.size() >= options_.maxIdlePerHost) return;  // conn closes here
      h.idle.push_back(std::move(conn));
      return;
    }
  }
  // Capacity one and a single sender per waiter: this never fails.
  waiter->try_send(boost::system::error_code{}, std::move(conn));
}

std::size_t HTTPPool::Idle(const std::string& host, const std::string& port) const {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(key(host, port));
  return it == hosts_.end() ? 0 : it->second.idle.size();
}

PoolStats HTTPPool::Stats() const {
  PoolStats s;
  // Counters are loaded before the lock is taken, so they and the idle and waiting sums need not
  // describe the same instant.
  s.dials = dials_.load(std::memory_order_relaxed);
  s.handshakes = handshakes_.load(std::memory_order_relaxed);
  s.reuses = reuses_.load(std::memory_order_relaxed);
  s.stale = stale_.load(std::memory_order_relaxed);
  s.misses = misses_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  for (const auto& [k, h] : hosts_) {
    s.idle += h.idle.size();
    s.waiting += h.waiters.size();
  }
  return s;
}

}  // namespace quillot::transport
