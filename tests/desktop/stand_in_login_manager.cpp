// A stand-in for the system's login manager, for tests: it owns the login
// manager's name on the bus at argv[1] and appends every Inhibit call to the
// file argv[2] as "what<TAB>who<TAB>why<TAB>mode". It hands back the write
// end of a pipe and appends "released" once the caller has closed it. Once
// the name is owned it creates argv[2] + ".ready". Runs until killed.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
</node>)";

std::string gRecord;

void record(const std::string& line) {
  if (FILE* f = std::fopen(gRecord.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// The caller's end is closed once no process holds it any more.
gboolean onHangUp(gint fd, GIOCondition, gpointer) {
  char buf[16];
  if (read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
  record("released");
  close(fd);
  return G_SOURCE_REMOVE;
}

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) != "Inhibit") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Error", "unknown");
    return;
  }
  const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
  record(std::string(what) + "\t" + who + "\t" + why + "\t" + mode);
  int ends[2];
  if (pipe(ends) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Error", "pipe");
    return;
  }
  g_unix_fd_add(ends[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onHangUp,
                nullptr);
  GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                          list);
  g_object_unref(list);
}

}  // namespace

int main(int argc, char** argv) {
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
  g_dbus_connection_register_object(conn, "/org/freedesktop/login1", info->interfaces[0], &vtable,
                                    nullptr, nullptr, &err);
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!reply) return 4;
  g_variant_unref(reply);
  if (FILE* f = std::fopen((gRecord + ".ready").c_str(), "w")) std::fclose(f);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
