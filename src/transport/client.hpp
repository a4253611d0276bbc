// Picks the transport an operation or monitor run talks through, so the facade
// never names a transport class.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "transport/activity_client.hpp"

namespace quillot::transport {

// The client plus the callback that ends it. close is never empty; run it once,
// after every user of client is done. A failed choice leaves nothing to close.
struct ClientHandle {
  std::shared_ptr<ActivityClient> client;
  std::function<void()> close;
};

// transport: "", "http" (default) or "ws"/"wss"/"websocket", trimmed and
// compared without letter case. wssHost (trimmed) replaces the WebSocket
// client's host when not empty; a positive timeout replaces the transport's
// own time limit. Fails with "未知传输层: <transport as given>" otherwise.
Result<ClientHandle> NewActivityClient(std::string_view transport, std::string_view wssHost,
                                       std::chrono::milliseconds timeout, Logger logger);

}  // namespace quillot::transport
