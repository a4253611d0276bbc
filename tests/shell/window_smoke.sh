#!/usr/bin/env bash
# The program's window under a virtual display: it opens at its size with its
# minimum size set, draws the page with its labels, and closing it ends the
# program with status 0. Only a machine with no display server to start is a
# reason to skip.
#   window_smoke.sh QUILLOT WINDOW_PROBE SCREENSHOT.png
set -u

if [ "${1:-}" != "--inner" ]; then
  if ! command -v xvfb-run >/dev/null; then
    echo "SKIP: xvfb-run is not installed"
    exit 77
  fi
  exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" "$0" --inner "$@"
fi
shift
quillot=$1 probe=$2 shot=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$quillot" >"$work/out" 2>"$work/err" &
pid=$!

fail() {
  echo "FAIL: $1"
  sed 's/^/  quillot: /' "$work/err"
  kill -9 "$pid" 2>/dev/null
  exit 1
}

size=$("$probe" wait Quillot 20) || fail "no window titled Quillot appeared"
echo "window: $size"
[ "$size" = "1280x820" ] || fail "window is $size, expected 1280x820"
minimum=$("$probe" hints Quillot) || fail "the window sets no minimum size"
[ "$minimum" = "1024x680" ] || fail "minimum size is $minimum, expected 1024x680"

drawn=""
for _ in $(seq 1 40); do
  if out=$("$probe" shot Quillot "$shot"); then
    drawn=yes
    break
  fi
  kill -0 "$pid" 2>/dev/null || fail "the program ended before the page was drawn"
  sleep 0.5
done
[ -n "$drawn" ] || fail "the page never drew anything ($out)"
echo "page drawn: $out, screenshot at $shot"

# The address in the window carries the token; it must never reach a log.
if grep -qE "token=[0-9a-f]{16}" "$work/err" "$work/out"; then
  echo "FAIL: the access token was printed"
  kill -9 "$pid"
  exit 1
fi

"$probe" close Quillot || fail "could not send the close request"
for _ in $(seq 1 150); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "FAIL: the program still runs 15 s after its window was closed"
  kill -9 "$pid"
  exit 1
fi
wait "$pid"
status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: exit status $status after close"
  sed 's/^/  quillot: /' "$work/err"
  exit 1
fi
echo "closed cleanly"
