// A tiny HTTP CONNECT proxy on 127.0.0.1 for tests: every tunnel goes to one
// fixed loopback port whatever host the client names, so a test can reach
// the simulator under any name. It records what clients asked for and can
// cut every open tunnel at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillot::transport::testing {

class ConnectProxy {
 public:
  struct Request {
    std::string target;         // "host:port" of the CONNECT line
    std::string authorization;  // Proxy-Authorization, empty when absent
  };

  // requiredAuthorization: when set, other requests get 407, whose reason
  // phrase quotes the Proxy-Authorization that came.
  explicit ConnectProxy(std::uint16_t upstreamPort,
                        std::optional<std::string> requiredAuthorization = std::nullopt);
  ~ConnectProxy();

  std::uint16_t Port() const;
  std::string URL() const;  // "http://127.0.0.1:<port>"
  std::vector<Request> Requests() const;
  std::size_t OpenTunnels() const;
  // Answers later CONNECT requests only after delay: a slow dial.
  void DelayAnswers(std::chrono::milliseconds delay);
  // Closes both sides of every tunnel (the client sees the server hang up).
  void CloseAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillot::transport::testing
