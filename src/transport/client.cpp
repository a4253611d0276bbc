#include "transport/client.hpp"

#include <string>

#include "core/text.hpp"
#include "transport/http_client.hpp"
#include "transport/wss_client.hpp"

namespace quillot::transport {

Result<ClientHandle> NewActivityClient(ActivityClientOptions o) {
  const std::string name = ToLowerASCII(TrimASCIISpace(o.transport));
  if (name.empty() || name == "http") {
    auto client = NewHTTPClient(HTTPClientOptions{.endpoint = std::move(o.endpoint),
                                                  .callTimeout = o.callTimeout,
                                                  .logger = std::move(o.logger)});
    return ClientHandle{std::move(client), [] {}};
  }
  if (name == "ws" || name == "wss" || name == "websocket") {
    WSSClient::Options options;
    options.host = std::string(TrimASCIISpace(o.wssHost));
    options.callTimeout = o.callTimeout;  // <= 0: the transport default
    options.logger = std::move(o.logger);
    auto client = NewWSSClient(std::move(options));
    // The close callback may outlive the handle's copy of the client.
    return ClientHandle{client, [client] { (void)client->Close(); }};
  }
  return Fail(ErrorCode::kInvalidInput, Cat("未知传输层: ", o.transport));
}

}  // namespace quillot::transport
