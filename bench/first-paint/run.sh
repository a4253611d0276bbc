#!/usr/bin/env bash
# Time from launch to the first painted page in the program's own window.
# Starts a private X server (Xvfb), launches the window in a scratch home,
# and grabs the screen (ImageMagick's `import`) until the window's top-left
# region holds more than a blank surface's few colours: that is the page's
# first paint (its frame, drawn before the script runs). It then waits for
# the side panel's run buttons, drawn once the script has run: the page in
# full. Prints both figures per launch; it measures, it never fails on a
# number. Screens are grabbed a few times a second at best, more slowly on a
# busy machine: read the figures as ±0.2 s or worse.
#   run.sh <path-to-quillot> [runs] [bus|nobus]
#     bus    under a fresh session bus (dbus-run-session), as on a desktop
#     nobus  without any session bus (the default DBUS_SESSION_BUS_ADDRESS
#            is cleared), as under a bare X server
# FIRST_PAINT_SHOT=<file.png> keeps the first screenshot that shows the page.
# FIRST_PAINT_ARGS="--assets DIR" passes options to the program (another page).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <path-to-quillot> [runs] [bus|nobus]" >&2
  exit 2
fi
quillot=$(realpath "$1")
runs=${2:-3}
mode=${3:-bus}
for tool in Xvfb import convert; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (xvfb, imagemagick)" >&2; exit 2; }
done

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
# The program runs in a process group of its own (with its bus, its web
# processes): ending the group ends all of them.
stop_app() {
  [ -n "$app_pid" ] || return 0
  kill -- "-$app_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 -- "-$app_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL -- "-$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
}
cleanup() {
  stop_app
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A display number nobody uses.
display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "no free display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do
  DISPLAY=$display import -window root -crop 8x8+0+0 "$work/probe.png" 2>/dev/null && break
  sleep 0.05
done

# Distinct colours in the area where the page's header and first fields are.
colours() {
  DISPLAY=$display import -window root -crop 480x320+0+40 "$1" 2>/dev/null || { echo 0; return; }
  convert "$1" -format %k info: 2>/dev/null || echo 0
}

# Distinct colours where the run buttons (开始, 演练, 停止) sit at the foot of
# the side panel in a 1280×820 window.
buttons() {
  DISPLAY=$display import -window root -crop 360x60+20+740 "$1" 2>/dev/null || { echo 0; return; }
  convert "$1" -format %k info: 2>/dev/null || echo 0
}

now_ms() { date +%s%3N; }

run_once() {
  local home="$work/home$1" start shot found=""
  mkdir -p "$home"
  local env_args=(env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" XDG_CONFIG_HOME="$home/.config"
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" DISPLAY="$display"
    XDG_RUNTIME_DIR="$home/run")
  mkdir -p "$home/run" && chmod 700 "$home/run"
  local launch=("$quillot" --port 0)
  # shellcheck disable=SC2206  # options split on purpose
  if [ -n "${FIRST_PAINT_ARGS:-}" ]; then launch+=(${FIRST_PAINT_ARGS}); fi
  if [ "$mode" = bus ]; then launch=(dbus-run-session -- "${launch[@]}"); fi
  # A blank screen first: nothing left of the last run may count.
  for _ in $(seq 1 100); do
    [ "$(colours "$work/blank.png")" -le 2 ] && break
    sleep 0.05
  done
  start=$(now_ms)
  setsid "${env_args[@]}" "${launch[@]}" >"$work/app$1.out" 2>"$work/app$1.err" &
  app_pid=$!
  # Bounded: a page that never shows ends the run after 30 s.
  for _ in $(seq 1 600); do
    local at
    at=$(now_ms)
    shot="$work/shot$1.png"
    if [ "$(colours "$shot")" -gt 40 ]; then
      found=$((at - start))
      break
    fi
    kill -0 "$app_pid" 2>/dev/null || break
    if [ $(( $(now_ms) - start )) -gt 30000 ]; then break; fi
  done
  if [ -n "$found" ] && [ -n "${FIRST_PAINT_SHOT:-}" ] && [ "$1" = 1 ]; then
    DISPLAY=$display import -window root "$FIRST_PAINT_SHOT" 2>/dev/null || true
  fi
  local full=""
  if [ -n "$found" ]; then
    for _ in $(seq 1 600); do
      local at
      at=$(now_ms)
      if [ "$(buttons "$work/foot$1.png")" -gt 20 ]; then
        full=$((at - start))
        break
      fi
      if [ $(( $(now_ms) - start )) -gt 40000 ]; then break; fi
    done
  fi
  stop_app
  if [ -n "$found" ]; then
    echo "run $1 ($mode): first paint after ${found} ms, full page after ${full:-?} ms"
  else
    echo "run $1 ($mode): no page within 30 s" >&2
    sed 's/#token=[^[:space:]]*/#token=<hidden>/' "$work/app$1.err" | tail -5 >&2
  fi
}

for i in $(seq 1 "$runs"); do run_once "$i"; done
