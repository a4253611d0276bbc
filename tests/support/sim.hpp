// Starts the simulated activity service as a child process for integration
// tests and talks to its control API. See tools/activity-sim/README.md for the
// JSON shapes (state, log entries, stats, faults).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quillot::testsupport {

// One answer of the control API.
struct ControlReply {
  int status = 0;
  nlohmann::json body;  // null when the body was empty or not JSON
};

// Plain HTTP/1.1 request to 127.0.0.1:port (Connection: close), with
// "Authorization: Bearer <token>" unless token is empty. Fails only on
// transport errors or a reply that is not HTTP; any status is returned. Tests
// of the control API's validation use it directly.
Result<ControlReply> ControlRequest(std::uint16_t port, std::string_view token,
                                    std::string_view method, std::string_view path,
                                    const nlohmann::json& body = nullptr);

// How the simulator's request log shows a secret value (a cookie): its
// length and a short hash, never the value.
std::string LoggedSecret(std::string_view value);

class Sim {
 public:
  // Makes (once per process) a throwaway CA and a server certificate for
  // 127.0.0.1/localhost with the openssl command, sets SSL_CERT_FILE to the
  // CA, spawns activity-sim on free ports and waits (bounded) for its port line.
  // The child is bound to the calling thread's life (it gets SIGTERM when that
  // thread ends), so call it from the test's own thread, not a pool thread.
  static Result<std::unique_ptr<Sim>> Start();
  // One simulator for the whole test program, started on first use; null
  // (with a test failure added) when it cannot start.
  static Sim* Shared();

  ~Sim();  // SIGTERM, then SIGKILL if it lingers; always reaped
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  std::string Endpoint() const;  // "https://127.0.0.1:<https>/"
  std::string WssHost() const;   // "127.0.0.1:<wss>"
  std::uint16_t HttpsPort() const { return https_; }
  std::uint16_t WssPort() const { return wss_; }
  std::uint16_t ControlPort() const { return control_; }
  // What each control request must carry; from the simulator's port line.
  const std::string& ControlToken() const { return token_; }
  // Path of the CA certificate that SSL_CERT_FILE points to.
  static std::string CaFile();

  // Any control call; a non-2xx answer becomes an error carrying its text.
  Result<nlohmann::json> Control(std::string_view method, std::string_view path,
                                 const nlohmann::json& body = nullptr);

  Status SetState(const nlohmann::json& state);             // PUT /state
  Result<nlohmann::json> State();                           // GET /state
  Result<nlohmann::json> Log(std::int64_t since = 0);       // the "requests" array
  Status ClearLog();                                        // DELETE /log
  Status Reset();                                           // POST /reset
  Result<std::int64_t> Fault(const nlohmann::json& fault);  // POST /faults, the id
  Status ClearFaults();                                     // DELETE /faults
  Result<nlohmann::json> Stats();                           // GET /stats

  // Log entries whose "function" equals fn, oldest first.
  Result<nlohmann::json> LogFor(std::string_view fn);

 private:
  Sim() = default;
  pid_t pid_ = -1;
  std::uint16_t https_ = 0;
  std::uint16_t wss_ = 0;
  std::uint16_t control_ = 0;
  std::string token_;
};

// The state activity-sim starts with (also what Reset returns to).
nlohmann::json ExampleState();

}  // namespace quillot::testsupport
