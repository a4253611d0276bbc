// The environment the window starts in, settled before any thread exists.
#pragma once

namespace quillot::shell {

// Without a session bus (no DBUS_SESSION_BUS_ADDRESS and no socket at
// $XDG_RUNTIME_DIR/bus) the toolkit, the web engine's processes and the
// keyring would each try to start one (dbus-launch --autolaunch), and the
// accessibility bridge would ask for its bus: seconds before the first paint,
// for services that are not there. This makes each of them fail at once
// instead. With a bus it changes nothing. Call from main before any thread
// starts (it sets environment variables the children inherit).
void SettleBusEnvironment();

}  // namespace quillot::shell
