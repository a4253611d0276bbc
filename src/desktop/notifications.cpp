#include "desktop/notifications.hpp"

#include <gio/gio.h>

#include "core/text.hpp"
#include "desktop/bus.hpp"

namespace quillot::desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Quillot";

// D-Bus strings must be UTF-8; text from the service is not guaranteed to be.
std::string validUTF8(std::string_view text) {
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Servers that render the body's markup would show a prize name's <a> or
// <img>, and a stray & breaks the body: the text goes as text. Quotes need
// no escaping outside attributes.
std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendMarkupEscaped(out, text, MarkupQuotes::kKeep);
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
    // A connection of our own rather than GLib's shared session singleton, so
    // that the address is the one chosen here.
    auto conn = ConnectBus(G_BUS_TYPE_SESSION, address_, timeout_, "session bus");
    if (!conn) return std::unexpected(conn.error());
    bus_ = std::make_unique<Bus>();
    bus_->conn = *conn;
  }

  const std::string summary = validUTF8(title);
  const std::string text = escapeMarkup(validUTF8(body));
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
  if (!reply) return Fail(ErrorCode::kTransport, Cat("Notify failed: ", TakeMessage(err)));
  g_variant_unref(reply);
  return Ok();
}

}  // namespace quillot::desktop
