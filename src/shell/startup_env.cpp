#include "shell/startup_env.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace quillot::shell {
namespace {

bool IsSet(const char* value) {
  return value != nullptr && *value != '\0';
}

// GLib's own fallback when the variable is unset: the user's bus socket.
bool HasUserBusSocket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!IsSet(runtime)) return false;
  struct stat st {};
  const std::string path = std::string(runtime) + "/bus";
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

void SettleBusEnvironment() {
  if (IsSet(std::getenv("DBUS_SESSION_BUS_ADDRESS")) || HasUserBusSocket()) return;
  // The accessibility bridge finds its bus through the session bus.
  ::setenv("NO_AT_BRIDGE", "1", 0);
  // An address of a transport nobody serves: a connection fails at once,
  // where an unset one would autolaunch a bus first.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

}  // namespace quillot::shell
