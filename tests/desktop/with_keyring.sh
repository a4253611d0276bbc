#!/bin/sh
# Runs a command on a private D-Bus session with a gnome-keyring-daemon whose
# login keyring is unlocked with a test password, in a throwaway home. The
# command finds that home in $HOME and the XDG variables.
set -eu
home=$(mktemp -d /tmp/quillot-keyring-XXXXXX)
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No display: a locked keyring then fails at once instead of showing a prompt.
unset DISPLAY WAYLAND_DISPLAY
status=0
dbus-run-session -- sh -c '
  printf %s "quillot-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' keyring "$@" || status=$?
rm -rf "$home"
exit "$status"
