// A stand-in for the desktop's notification service, for tests: it owns the
// service's name on the bus at argv[1] and appends every Notify call to the
// file argv[2] as "summary<TAB>body" with line breaks written as "\n". Once
// the name is owned it creates argv[2] + ".ready". Runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// Notify takes eight arguments and returns one uint. The format string in onCall has to list the
// same eight types in the same order.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// Record path, set from argv[2] in main before the loop starts dispatching calls.
std::string gRecord;

// Turns each newline into a backslash and an n, so every call stays on one line of the record. For
// example, "x\ny" becomes x, backslash, n, y.
std::string escaped(const char* s) {
  std::string out;
  for (; *s; ++s) out += *s == '\n' ? std::string("\\n") : std::string(1, *s);
  return out;
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) != "Notify") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Error", "unknown");
    return;
  }
  const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  guint32 replaces = 0;
  // &s borrows the strings from params without copying them. The array, the dictionary and the
  // timeout are passed nullptr and skipped. The app name, replaces id and icon are read but not
  // recorded.
  g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                nullptr, nullptr);
  // The file is opened in append mode and closed on each call, so the line is on disk before the
  // reply goes out. The test reads the record right after Notify returns.
  if (FILE* f = std::fopen(gRecord.c_str(), "a")) {
    std::fprintf(f, "%s\t%s\n", escaped(summary).c_str(), escaped(body).c_str());
    std::fclose(f);
  }
  // Every call is answered with the same notification id, 1.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
}

}  // namespace

int main(int argc, char** argv) {
  // Exit codes 2, 3 and 4 tell apart wrong arguments, a failed connection and a failed name
  // request. None of them writes the .ready file, so PrivateBus::Ready() stays false.
  if (argc != 3) return 2;
  gRecord = argv[2];
  GError* err = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn) return 3;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &err);
  static const GDBusInterfaceVTable vtable = {onCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0],
                                    &vtable, nullptr, nullptr, &err);
  // The object is registered before the name is requested, so a call that arrives as soon as the
  // name is owned finds its handler. The request waits at most 5000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!reply) return 4;
  g_variant_unref(reply);
  if (FILE* f = std::fopen((gRecord + ".ready").c_str(), "w")) std::fclose(f);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Runs until the SIGTERM sent by PrivateBus's destructor.
  g_main_loop_run(loop);
  return 0;
}
