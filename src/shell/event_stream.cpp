#include "shell/event_stream.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace quillot::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

using EventSocket = websocket::stream<beast::tcp_stream>;

void CloseSocket(EventSocket& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

// The page sends nothing, but reading answers pings and notices a close.
asio::awaitable<void> ReadUntilClosed(std::shared_ptr<EventSocket> ws,
                                      std::shared_ptr<asio::steady_timer> wake,
                                      std::shared_ptr<bool> done) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, kUse);
    if (ec) break;
    buffer.consume(buffer.size());
  }
  *done = true;
  wake->cancel();
}

}  // namespace

asio::awaitable<void> ServeEvents(beast::tcp_stream stream, detail::Request req,
                                  std::shared_ptr<EventHub> hub, SetCloser setCloser) {
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<EventSocket>(std::move(stream));
  // The stream moved into the WebSocket: Stop must close it there.
  setCloser([weak = std::weak_ptr<EventSocket>(ws)] {
    if (auto socket = weak.lock()) CloseSocket(*socket);
  });
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  // Pings at half this period keep a live page connected and let a vanished
  // one time out even though the page itself never sends anything.
  timeouts.idle_timeout = std::chrono::seconds(60);
  timeouts.keep_alive_pings = true;
  ws->set_option(timeouts);
  ws->read_message_max(64 * 1024);
  auto [ec] = co_await ws->async_accept(req, kUse);
  if (ec) co_return;

  auto wake = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto readerDone = std::make_shared<bool>(false);
  std::weak_ptr<asio::steady_timer> weakWake = wake;
  std::weak_ptr<EventSocket> weakWs = ws;
  auto sub = hub->Subscribe([ex, weakWake, weakWs](bool dropped) {
    // Runs on the emitting thread; hop to the connection's thread for the socket.
    asio::post(ex, [weakWake, weakWs, dropped] {
      if (auto timer = weakWake.lock()) timer->cancel();
      // A dropped subscriber may be stuck in a write to a peer that stopped
      // reading: close the socket so that write ends now.
      if (auto socket = weakWs.lock(); socket && dropped) CloseSocket(*socket);
    });
  });
  struct Unsubscribe {
    std::shared_ptr<EventHub> hub;
    std::shared_ptr<Subscription> sub;
    ~Unsubscribe() { hub->Unsubscribe(sub); }
  } unsubscribe{hub, sub};

  asio::co_spawn(ex, ReadUntilClosed(ws, wake, readerDone), [](std::exception_ptr) {});

  ws->text(true);
  for (;;) {
    auto batch = sub->Take();
    if (!batch || *readerDone) break;
    if (batch->empty()) {
      wake->expires_at(asio::steady_timer::time_point::max());
      co_await wake->async_wait(kUse);
      continue;
    }
    bool failed = false;
    for (const auto& message : *batch) {
      auto [wec, n] = co_await ws->async_write(asio::buffer(*message), kUse);
      if (wec) {
        failed = true;
        break;
      }
    }
    if (failed) break;
  }
  CloseSocket(*ws);
}

}  // namespace quillot::shell
