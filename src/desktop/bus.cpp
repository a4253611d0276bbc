/*
 * Opens a private D-Bus connection within a time limit. ConnectBus looks up the bus address when
 * none is given, then runs GLib's blocking connect on the caller's thread while a watchdog thread
 * cancels a shared GCancellable once the timeout passes. TakeMessage turns a GError into text and
 * frees it in the same step.
 */
#include "desktop/bus.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/text.hpp"

namespace quillot::desktop {

std::string TakeMessage(GError* err) {
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

Result<GDBusConnection*> ConnectBus(GBusType type, std::string_view address,
                                    std::chrono::milliseconds timeout, std::string_view what) {
  GError* err = nullptr;
  std::string where(address);
  if (where.empty()) {
    gchar* found = g_dbus_address_get_for_bus_sync(type, nullptr, &err);
    if (!found) return Fail(ErrorCode::kTransport, Cat("no ", what, ": ", TakeMessage(err)));
    where = found;
    g_free(found);
  }

  // GLib's connect and authentication block; a watchdog cancels them once
  // the time is up.
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, timeout, [&] { return finished; })) g_cancellable_cancel(cancel);
  });
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      where.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel, &err);
  {
    // finished is set under the lock before the notify, so the watchdog's predicate sees it even
    // if it had not yet begun waiting; the join comes before the unref because the watchdog uses
    // cancel.
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_one();
  watchdog.join();
  // A cancellation that lands after a successful connect is ignored; only a failed connect with
  // cancel set becomes kDeadline.
  const bool timedOut = g_cancellable_is_cancelled(cancel);
  g_object_unref(cancel);
  if (!conn) {
    if (timedOut) {
      if (err) g_error_free(err);
      return Fail(ErrorCode::kDeadline,
                  Cat(what, " connection failed: no answer within ", timeout.count(), " ms"));
    }
    return Fail(ErrorCode::kTransport, Cat(what, " connection failed: ", TakeMessage(err)));
  }
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

}  // namespace quillot::desktop
