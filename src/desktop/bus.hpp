// A private D-Bus connection of our own, opened within a time limit: a bus
// that accepts but never answers must not hold a run (or the window) up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "core/error.hpp"

namespace quillot::desktop {

// GLib's error text, then the error freed.
std::string TakeMessage(GError* err);

// Opens and authenticates a connection to address, or when address is empty
// to the bus of type (its usual environment variable applies). The caller owns
// the connection (g_object_unref); it never ends the process when the bus
// goes away. what names the bus in error texts ("session bus").
Result<GDBusConnection*> ConnectBus(GBusType type, std::string_view address,
                                    std::chrono::milliseconds timeout, std::string_view what);

}  // namespace quillot::desktop
