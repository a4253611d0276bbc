// The bundled simulated activity service, run as a child process on loopback
// for a rehearsal, and its plain-HTTP control API.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace quillot::rehearsal {

// activity-sim beside this program, where the package installs it relative to
// the program (<prefix>/bin/quillot and <prefix>/lib/quillot/activity-sim), or
// where the build tree puts it (build/<preset>/src/quillot and
// build/<preset>/tools/activity-sim/activity-sim).
Result<std::filesystem::path> FindSimulator();

class SimProcess {
 public:
  // Starts exe on free loopback ports with the given server certificate and
  // waits (bounded) for the line naming its ports and its control token. Once
  // cancelFd (an eventfd, or -1) is readable the wait ends at once with a
  // kCanceled error, and the child is stopped.
  static Result<std::unique_ptr<SimProcess>> Start(const std::filesystem::path& exe,
                                                   const std::filesystem::path& cert,
                                                   const std::filesystem::path& key,
                                                   int cancelFd = -1);
  ~SimProcess();  // Stop
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // SIGTERM, then SIGKILL if it lingers; the child is always reaped. Safe to
  // call more than once.
  void Stop();
  // SIGKILL without waiting: for a run that ends at once. Safe from any thread.
  void Kill() const;

  pid_t Pid() const { return pid_; }  // -1 once stopped
  std::string Endpoint() const;       // https://127.0.0.1:<https>/
  std::string WssHost() const;        // 127.0.0.1:<wss>

  // One control call; a status other than 2xx is an error with its reason.
  Result<nlohmann::json> Control(std::string_view method, std::string_view path,
                                 const nlohmann::json& body = nullptr) const;

 private:
  SimProcess() = default;
  pid_t pid_ = -1;
  std::uint16_t https_ = 0, wss_ = 0, control_ = 0;
  std::string token_;  // sent with every control call
};

}  // namespace quillot::rehearsal
