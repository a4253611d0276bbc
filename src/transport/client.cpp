#include "transport/client.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/text.hpp"
#include "transport/http_client.hpp"
#include "transport/wss_client.hpp"

namespace quillot::transport {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<ClientHandle> NewActivityClient(std::string_view transport, std::string_view wssHost,
                                       std::chrono::milliseconds timeout, Logger logger) {
  const std::string name = lower(TrimASCIISpace(transport));
  if (name.empty() || name == "http") {
    auto client =
        NewHTTPClient(HTTPClientOptions{.callTimeout = timeout, .logger = std::move(logger)});
    return ClientHandle{std::move(client), [] {}};
  }
  if (name == "ws" || name == "wss" || name == "websocket") {
    WSSClient::Options options;
    options.host = std::string(TrimASCIISpace(wssHost));
    options.callTimeout = timeout;  // <= 0: the transport default
    options.logger = std::move(logger);
    auto client = NewWSSClient(std::move(options));
    // The close callback may outlive the handle's copy of the client.
    return ClientHandle{client, [client] { (void)client->Close(); }};
  }
  return Fail(ErrorCode::kInvalidInput, Cat("未知传输层: ", transport));
}

}  // namespace quillot::transport
