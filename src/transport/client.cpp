#include "transport/client.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "transport/http_client.hpp"
#include "transport/wss_client.hpp"
#include "transport/wss_text.hpp"

namespace quillot::transport {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<ClientHandle> NewActivityClient(std::string_view transport, std::string_view wssHost,
                                       std::chrono::milliseconds timeout, Logger logger) {
  const std::string name = lower(trimSpace(transport));
  if (name.empty() || name == "http") {
    auto client = NewHTTPClient(std::move(logger));
    if (timeout > std::chrono::milliseconds::zero()) client->TimeLimit = timeout;
    return ClientHandle{std::move(client), [] {}};
  }
  if (name == "ws" || name == "wss" || name == "websocket") {
    WSSClient::Options options;
    options.host = std::string(trimSpace(wssHost));
    options.callTimeout = timeout;  // <= 0: the transport default
    options.logger = std::move(logger);
    auto client = NewWSSClient(std::move(options));
    // The close callback may outlive the handle's copy of the client.
    return ClientHandle{client, [client] { (void)client->Close(); }};
  }
  return Fail(wsstext::Cat("未知传输层: ", transport));
}

}  // namespace quillot::transport
