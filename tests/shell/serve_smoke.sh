#!/usr/bin/env bash
# The program without a display: it says so, prints the page address with the
# token on standard output, serves the page and the API behind the token, and
# ends with status 0 on SIGTERM. A start that fails logs one dated line and
# exits with status 1.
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
grep -q "no display available" "$work/err" || fail "did not say that there is no display"
grep -q "$token" "$work/err" && fail "the token reached standard error"

status() { curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$@"; }
[ "$(status "http://127.0.0.1:$port/")" = 200 ] || fail "page not served"
[ "$(status -X POST -d '[]' "http://127.0.0.1:$port/api/call/IsRunning")" = 401 ] ||
  fail "a call without the token was not refused"
answer=$(curl -s --max-time 10 -X POST -H "Authorization: Bearer $token" -d '[]' \
  "http://127.0.0.1:$port/api/call/IsRunning")
[ "$answer" = '{"result":false}' ] || fail "IsRunning answered '$answer'"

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
