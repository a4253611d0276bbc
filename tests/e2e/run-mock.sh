#!/usr/bin/env bash
# The same page tests against the page's development stand-in for the
# program (frontend `--mode mock`), serving the built page.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
page="$here/../../frontend"
server_pid=""
log=$(mktemp)

cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cd "$page"
[ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null
[ -f dist/index.html ] || npm run build >/dev/null
port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
node node_modules/vite/bin/vite.js preview --mode mock --host 127.0.0.1 --port "$port" --strictPort > "$log" 2>&1 &
server_pid=$!
for i in $(seq 1 200); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/" && break
  if [ "$i" = 200 ]; then cat "$log" >&2; exit 1; fi
  sleep 0.05
done

cd "$here"
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund >/dev/null
E2E_URL="http://127.0.0.1:$port/#token=dev" E2E_RESET="http://127.0.0.1:$port/mock/reset" npm test
