// Picks the transport an operation or monitor run talks through, so the facade
// never names a transport class.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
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

// Everything a client is made with; each member has an initialiser, so a
// caller names only what it sets.
struct ActivityClientOptions {
  // "http", or "ws"/"wss"/"websocket", trimmed and compared without letter
  // case; blank means WebSocket, as a blank setting does.
  std::string transport{};
  // Replaces the WebSocket client's host when not blank; trimmed.
  std::string wssHost{};
  // Replaces the transport's own time limit when positive.
  std::chrono::milliseconds callTimeout{0};
  Logger logger{};  // may be empty
  // The RPC endpoint of the HTTP transport; empty: DefaultEndpoint().
  std::string endpoint{};
  // A PEM file of certificates trusted besides the system's, by both
  // transports; empty: none.
  std::string trustFile{};
};

// Fails with "未知传输层: <transport as given>" for a name it does not know,
// and with the TLS library's reason when the trust file cannot be loaded.
Result<ClientHandle> NewActivityClient(ActivityClientOptions options);

}  // namespace quillot::transport
