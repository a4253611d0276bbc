#!/bin/sh
# Runs a command on a virtual display in a throwaway home, and looks for it to
# leave nothing behind: the command finds that home in $HOME and the XDG
# variables. Only a machine without xvfb-run is a reason to skip.
set -eu
if ! command -v xvfb-run >/dev/null; then
  echo "SKIP: xvfb-run is not installed"
  exit 77
fi
home=$(mktemp -d /tmp/quillot-display-XXXXXX)
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
status=0
xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$@" || status=$?
rm -rf "$home"
exit "$status"
