// Serving the event stream: one page's WebSocket fed from the event hub until
// either side closes. The request has passed the Host, Origin and token checks.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "shell/event_hub.hpp"
#include "shell/http_reply.hpp"

namespace quillot::shell {

// Hands over how to close this connection at once (for the bridge's Stop);
// called on the connection's own thread.
using SetCloser = std::function<void(std::function<void()>)>;

// Accepts the upgrade, then writes each event the hub delivers; returns once
// the page closes, a write fails, the hub drops this subscriber or closes.
boost::asio::awaitable<void> ServeEvents(boost::beast::tcp_stream stream, detail::Request req,
                                         std::shared_ptr<EventHub> hub, SetCloser setCloser);

}  // namespace quillot::shell
