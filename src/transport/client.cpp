/*
 * Turns the options into a client handle. It lower-cases and trims the transport name, loads an
 * extra TLS trust file when one is named, and then builds either an HTTP client with a close
 * callback that does nothing, or a WebSocket client whose close callback closes it.
 */
#include "transport/client.hpp"

#include <string>

#include "core/text.hpp"
#include "transport/http_client.hpp"
#include "transport/tls.hpp"
#include "transport/wss_client.hpp"

namespace quillot::transport {

Result<ClientHandle> NewActivityClient(ActivityClientOptions o) {
  const std::string name = ToLowerASCII(TrimASCIISpace(o.transport));
  // Blank means WebSocket, as in the settings table.
  const bool http = name == "http";
  // Trimming and lower-casing come first, so " HTTP " selects HTTP. The error quotes the name
  // exactly as the caller gave it.
  if (!http && !name.empty() && name != "ws" && name != "wss" && name != "websocket")
    return Fail(ErrorCode::kInvalidInput, Cat("未知传输层: ", o.transport));
  std::shared_ptr<ssl::context> tls;  // null: the shared one
  if (!o.trustFile.empty()) {
    auto made = ClientTLSContextFor(o.trustFile);
    // A trust file that cannot be loaded fails here, before any client exists, so the caller gets
    // no handle to close.
    if (!made) return std::unexpected(made.error());
    tls = std::move(*made);
  }
  if (http) {
    auto client = NewHTTPClient(HTTPClientOptions{.endpoint = std::move(o.endpoint),
                                                  .callTimeout = o.callTimeout,
                                                  .logger = std::move(o.logger),
                                                  .tls = std::move(tls)});
    // The HTTP client gets an empty close callback; the field is still filled, because close must
    // never be empty.
    return ClientHandle{std::move(client), [] {}};
  }
  {
    WSSClient::Options options;
    options.host = std::string(TrimASCIISpace(o.wssHost));
    options.callTimeout = o.callTimeout;  // <= 0: the transport default
    options.logger = std::move(o.logger);
    options.tls = std::move(tls);
    auto client = NewWSSClient(std::move(options));
    // The close callback may outlive the handle's copy of the client.
    return ClientHandle{client, [client] { (void)client->Close(); }};
  }
}

}  // namespace quillot::transport
