#include "desktop/notifications.hpp"

#include <gio/gio.h>

namespace quillot::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Quillot";

// GLib's error text, then the error freed.
std::string takeMessage(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// D-Bus strings must be UTF-8; text from the service is not guaranteed to be.
std::string validUTF8(std::string_view text) {
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

}  // namespace

struct Notifications::Bus {
  GDBusConnection* conn = nullptr;
  ~Bus() {
    if (conn) g_object_unref(conn);
  }
};

Notifications::Notifications(std::string busAddress, std::chrono::milliseconds timeout)
    : address_(std::move(busAddress)), timeout_(timeout) {}

Notifications::~Notifications() = default;

Status Notifications::Notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mu_);
  if (bus_ && g_dbus_connection_is_closed(bus_->conn)) bus_.reset();
  if (!bus_) {
    GError* err = nullptr;
    std::string address = address_;
    if (address.empty()) {
      gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
      if (!found) return Fail(ErrorCode::kTransport, "no session bus: " + takeMessage(err));
      address = found;
      g_free(found);
    }
    // A connection of our own rather than GLib's shared session singleton, so
    // that the address is the one chosen here.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn) return Fail(ErrorCode::kTransport, "bus connection failed: " + takeMessage(err));
    // The connection must not end the process when the bus goes away.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    bus_ = std::make_unique<Bus>();
    bus_->conn = conn;
  }

  const std::string summary = validUTF8(title);
  const std::string text = validUTF8(body);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", summary.c_str(), text.c_str(),
                                 &actions, &hints, -1);
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_->conn, kService, kPath, kService, "Notify",
                                                args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<gint>(timeout_.count()), nullptr, &err);
  if (!reply) return Fail(ErrorCode::kTransport, "Notify failed: " + takeMessage(err));
  g_variant_unref(reply);
  return Ok();
}

}  // namespace quillot::desktop
