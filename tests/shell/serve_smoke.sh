#!/usr/bin/env bash
# The program without a display: it says so, prints the page address with the
# token on standard output, serves the page and the API behind the token
# (where logging in needs the window it lacks) on its usual port (another
# port, with a line saying so, when that one is taken), and ends with status 0
# on SIGTERM. A start that fails logs one dated line and exits with status 1;
# so does a display that is set but answers no one, without printing an
# address.
#   serve_smoke.sh QUILLOT
set -u
quillot=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $1"
  sed 's/^/  quillot: /' "$work/err"
  kill -9 "$pid" 2>/dev/null
  exit 1
}

env -u DISPLAY -u WAYLAND_DISPLAY "$quillot" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/out" ] && break
  kill -0 "$pid" 2>/dev/null || fail "ended before printing its address"
  sleep 0.1
done
url=$(head -n 1 "$work/out")
[[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/#token=([0-9a-f]{64})$ ]] || fail "printed '$url'"
port=${BASH_REMATCH[1]}
token=${BASH_REMATCH[2]}
grep -q "no display (neither DISPLAY nor WAYLAND_DISPLAY is set); serving the page without a window" \
  "$work/err" || fail "did not say that there is no display"
grep -q "$token" "$work/err" && fail "the token reached standard error"
usual=27183
fallback_line="the usual port $usual is not free"
if [ "$port" != "$usual" ]; then
  # Something else holds the usual port on this machine; then it must say so.
  grep -q "$fallback_line" "$work/err" || fail "serves on $port without saying why not on $usual"
fi

# A second program while the usual port is held: it says so and serves elsewhere.
env -u DISPLAY -u WAYLAND_DISPLAY "$quillot" >"$work/out3" 2>"$work/err3" &
pid3=$!
for _ in $(seq 1 100); do
  [ -s "$work/out3" ] && break
  kill -0 "$pid3" 2>/dev/null || fail "the second program ended before printing its address"
  sleep 0.1
done
url3=$(head -n 1 "$work/out3")
kill -TERM "$pid3"
wait "$pid3"
[[ "$url3" =~ ^http://127\.0\.0\.1:([0-9]+)/#token= ]] || fail "second program printed '$url3'"
[ "${BASH_REMATCH[1]}" != "$usual" ] || fail "second program claims the usual port too"
grep -q "$fallback_line" "$work/err3" || fail "no line about the taken port: $(cat "$work/err3")"

# A display that is set but cannot show a window: one line with the reason,
# status 1, no address. Display numbers with no server behind them:
free_display=""
for n in $(seq 99 140); do
  if [ ! -e "/tmp/.X11-unix/X$n" ]; then free_display=":$n"; break; fi
done
[ -n "$free_display" ] || fail "no free display number"
cases=(
  "DISPLAY=$free_display|DISPLAY=$free_display"
  "WAYLAND_DISPLAY=quillot-no-such-wayland|WAYLAND_DISPLAY=quillot-no-such-wayland"
)
for c in "${cases[@]}"; do
  setting=${c%%|*} named=${c##*|}
  env -u DISPLAY -u WAYLAND_DISPLAY "$setting" timeout 30 "$quillot" --port 0 \
    >"$work/out4" 2>"$work/err4"
  code=$?
  [ "$code" -eq 1 ] || fail "with $setting: exit status $code, expected 1"
  [ ! -s "$work/out4" ] || fail "with $setting: printed an address"
  [ "$(grep -c . "$work/err4")" -eq 1 ] || fail "with $setting: not one line: $(cat "$work/err4")"
  grep -qE "^[0-9/]{10} [0-9:]{8} cannot open a window: no display server answers at .*$named" \
    "$work/err4" || fail "with $setting: $(cat "$work/err4")"
done

status() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
[ "$(status "http://127.0.0.1:$port/")" = 200 ] || fail "page not served"
[ "$(status -X POST -d '[]' "http://127.0.0.1:$port/api/call/IsRunning")" = 401 ] ||
  fail "a call without the token was not refused"
answer=$(curl -s --max-time 10 -X POST -H "Authorization: Bearer $token" -d '[]' \
  "http://127.0.0.1:$port/api/call/IsRunning")
[ "$answer" = '{"result":false}' ] || fail "IsRunning answered '$answer'"
# Logging in needs the program's own window; without one it says so at once,
# with or without the settings.
for args in '[]' '[{"loginUrl":"https://login.example.test/"}]'; do
  answer=$(curl -s --max-time 10 -X POST -H "Authorization: Bearer $token" -d "$args" \
    "http://127.0.0.1:$port/api/call/LoginAccount")
  [ "$answer" = '{"error":"需要桌面窗口"}' ] || fail "LoginAccount $args answered '$answer'"
done

# A shell that cannot start: one dated line on standard error, status 1.
"$quillot" --serve --port "$port" >"$work/out2" 2>"$work/err2"
code=$?
[ "$code" -eq 1 ] || fail "a second server on port $port exited with $code"
grep -qE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listen 127\.0\.0\.1:$port: " \
  "$work/err2" || fail "unexpected failure line: $(cat "$work/err2")"
[ ! -s "$work/out2" ] || fail "the failed start printed an address"

kill -TERM "$pid"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "still running 10 s after SIGTERM"
wait "$pid"
code=$?
[ "$code" -eq 0 ] || fail "exit status $code after SIGTERM"
echo "served without a display and stopped cleanly"
