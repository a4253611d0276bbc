#include "connect_proxy.hpp"

#include <array>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>

namespace quillot::transport::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string headerValue(const std::string& head, const std::string& name) {
  // Header names are matched as written by our client.
  const auto pos = head.find("\r\n" + name + ": ");
  if (pos == std::string::npos) return {};
  const auto start = pos + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}
}  // namespace

struct ConnectProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t upstream = 0;
  std::optional<std::string> required;
  std::thread thread;

  mutable std::mutex mu;
  std::vector<Request> requests;
  std::vector<std::weak_ptr<tcp::socket>> sockets;
  std::size_t open = 0;
  std::chrono::milliseconds answerDelay{0};

  asio::awaitable<void> relay(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(asio::buffer(buf), tuple);
      if (rec) break;
      auto [wec, m] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), tuple);
      if (wec) break;
    }
    error_code ec;
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> client) {
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(head, 16384),
                                                    "\r\n\r\n", tuple);
    if (rec) co_return;
    head.resize(n);
    Request req;
    const auto lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    if (!line.starts_with("CONNECT ")) co_return;
    req.target = line.substr(8, line.rfind(' ') - 8);
    req.authorization = headerValue(head, "Proxy-Authorization");
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    if (required && req.authorization != *required) {
      // Quotes what it was sent, as a careless proxy may: the client must not
      // pass the credentials on in its error text.
      const std::string refuse = "HTTP/1.1 407 Proxy Authentication Required (got " +
                                 req.authorization + ")\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(refuse), tuple);
      co_return;
    }
    auto server = std::make_shared<tcp::socket>(io);
    auto [cec] = co_await server->async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstream), tuple);
    if (cec) {
      const std::string fail = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(*client, asio::buffer(fail), tuple);
      co_return;
    }
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu);
      delay = answerDelay;
    }
    if (delay.count() > 0) {
      asio::steady_timer wait(io, delay);
      co_await wait.async_wait(tuple);
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, w] = co_await asio::async_write(*client, asio::buffer(ok), tuple);
    if (wec) co_return;
    {
      std::lock_guard lock(mu);
      sockets.push_back(client);
      sockets.push_back(server);
      ++open;
    }
    asio::co_spawn(io, relay(server, client), asio::detached);
    co_await relay(client, server);
    std::lock_guard lock(mu);
    --open;
  }

  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::make_shared<tcp::socket>(std::move(socket))), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy(std::uint16_t upstreamPort, std::optional<std::string> required)
    : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstreamPort;
  impl_->required = std::move(required);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  asio::post(impl_->io, [this] {
    error_code ec;
    impl_->acceptor.close(ec);
  });
  CloseAll();
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ConnectProxy::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string ConnectProxy::URL() const {
  return "http://127.0.0.1:" + std::to_string(Port());
}

std::vector<ConnectProxy::Request> ConnectProxy::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t ConnectProxy::OpenTunnels() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

void ConnectProxy::DelayAnswers(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->answerDelay = delay;
}

void ConnectProxy::CloseAll() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    std::vector<std::shared_ptr<tcp::socket>> live;
    {
      std::lock_guard lock(impl_->mu);
      for (auto& w : impl_->sockets) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
      impl_->sockets.clear();
    }
    for (auto& s : live) {
      error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
    done.set_value();
  });
  done.get_future().wait_for(std::chrono::seconds(5));
}

}  // namespace quillot::transport::testing
