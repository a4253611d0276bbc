/*
 * Takes a sleep and idle inhibitor lock from the login manager and holds it as a file descriptor.
 * Acquire opens its own system bus connection, calls Inhibit, closes the connection and takes the
 * descriptor out of the reply's fd list. The Inhibitor owns that descriptor: a move hands it over
 * and leaves -1 behind, and Release or the destructor closes it.
 */
#include "desktop/inhibitor.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <utility>

#include "core/text.hpp"
#include "desktop/bus.hpp"

namespace quillot::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";
constexpr const char* kWhat = "sleep:idle";
constexpr const char* kWho = "Quillot";
constexpr const char* kMode = "block";

}  // namespace

Result<Inhibitor> Inhibitor::Acquire(std::string why, std::chrono::milliseconds timeout) {
  // A connection of our own, closed again below: the lock lives with the
  // descriptor, not with the connection.
  auto connected = ConnectBus(G_BUS_TYPE_SYSTEM, "", timeout, "system bus");
  if (!connected) return std::unexpected(connected.error());
  GDBusConnection* conn = *connected;
  GError* err = nullptr;

  // D-Bus strings must be valid UTF-8, so a reason that is not becomes "?" instead of failing the
  // call.
  if (!g_utf8_validate(why.data(), static_cast<gssize>(why.size()), nullptr)) why.assign(1, '?');
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      conn, kService, kPath, kInterface, "Inhibit",
      g_variant_new("(ssss)", kWhat, kWho, why.c_str(), kMode), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &fds, nullptr, &err);
  // Closed whether or not the call succeeded; the descriptor in fds outlives the connection.
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  if (!reply) return Fail(ErrorCode::kTransport, Cat("Inhibit failed: ", TakeMessage(err)));

  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  // The reply names its descriptor by index; a peer may send a bad one.
  if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds))
    fd = g_unix_fd_list_get(fds, index, &err);  // a duplicate of our own
  if (fds) g_object_unref(fds);                 // closes the list's copies
  // fd stays -1 with err unset for a missing list or an out-of-range index, hence the second
  // message.
  if (fd < 0) {
    if (err) return Fail(ErrorCode::kTransport, Cat("Inhibit failed: ", TakeMessage(err)));
    return Fail(ErrorCode::kTransport, "Inhibit failed: no file descriptor in the reply");
  }
  return Inhibitor(fd);
}

Inhibitor::Inhibitor(Inhibitor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Inhibitor& Inhibitor::operator=(Inhibitor&& other) noexcept {
  // The guard keeps Release from closing the descriptor that is about to be taken over.
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Inhibitor::~Inhibitor() {
  Release();
}

void Inhibitor::Release() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace quillot::desktop
