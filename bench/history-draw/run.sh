#!/usr/bin/env bash
# How long the 历史 tab takes to draw the picture of a 1,000-account ×
# 20-loop run (40,000 calls) in headless Chromium. Prints figures; fails on
# none. Starts `quillot --serve` with a scratch history, writes the run
# straight into its file, and opens it in the page.
#   bench/history-draw/run.sh <path-to-quillot> [repeats]
# E2E_ASSETS=<dir> serves the page from that folder (e.g. frontend/dist).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <path-to-quillot> [repeats]" >&2
  exit 2
fi
quillot=$(realpath "$1")
repeats=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
app_pid=""

cleanup() {
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

args=(--serve --port 0)
if [ -n "${E2E_ASSETS:-}" ]; then args+=(--assets "$(realpath "$E2E_ASSETS")"); fi
# No service is called: the run is written, not made.
XDG_DATA_HOME="$work/data" QUILLOT_RPC_ENDPOINT="https://127.0.0.1:9/" "$quillot" "${args[@]}" \
  > "$work/app.out" 2> "$work/app.err" &
app_pid=$!
url=""
db="$work/data/quillot/history.db"
for _ in $(seq 1 200); do
  url=$(grep -Eom1 'http://127\.0\.0\.1:[0-9]+/#token=[^[:space:]]+' "$work/app.out" 2>/dev/null || true)
  if [ -n "$url" ] && [ -s "$db" ]; then break; fi
  sleep 0.05
done
if [ -z "$url" ] || [ ! -s "$db" ]; then
  echo "quillot did not start; its standard error:" >&2
  tail -n 20 "$work/app.err" >&2 || true
  exit 1
fi

sqlite3 "$db" < "$here/seed.sql"
[ -d "$root/tests/e2e/node_modules/playwright-core" ] ||
  (cd "$root/tests/e2e" && npm ci --no-audit --no-fund >/dev/null)
node "$here/draw.mjs" "$url" "$repeats"
dist="${E2E_ASSETS:-$root/frontend/dist}"
if [ -d "$dist/assets" ]; then node "$here/sizes.mjs" "$dist"; fi
