// A small blocking HTTP and WebSocket client for the bridge tests. Every
// operation gives up after ten seconds, so a broken server fails a test
// instead of hanging it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

namespace quillot::shell::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lowercase names
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers{};  // Host is added unless given
  std::string body{};
  bool omitHost = false;
};

HttpReply Send(std::uint16_t port, const HttpRequest& request);

// A page-side event subscriber.
class EventClient {
 public:
  // Fails (returns nullopt) when the server refuses the upgrade; the reply's
  // status is then in *refusedStatus.
  static std::optional<EventClient> Connect(
      std::uint16_t port, const std::string& target,
      const std::vector<std::pair<std::string, std::string>>& headers = {},
      int* refusedStatus = nullptr);
  // The next text message, or nullopt on close, error or timeout.
  std::optional<std::string> Read();

  EventClient(EventClient&&) noexcept;
  EventClient& operator=(EventClient&&) noexcept;
  ~EventClient();

 private:
  EventClient();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillot::shell::testing
