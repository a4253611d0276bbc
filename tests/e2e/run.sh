#!/usr/bin/env bash
# Page tests against the real program: makes a throwaway CA, starts the
# simulated activity service and `quillot --serve` pointed at it, runs the
# tests in headless Chromium, and cleans up.
#   run.sh <path-to-quillot> <path-to-activity-sim>
# E2E_ASSETS=<dir> serves the page from that folder instead of the copy
# carried in the binary (for a program built without the page).
# E2E_CASES="cases/seen.test.mjs …" runs only those files (default: all).
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <path-to-quillot> <path-to-activity-sim>" >&2
  exit 2
fi
quillot=$(realpath "$1")
sim=$(realpath "$2")
assets=""
if [ -n "${E2E_ASSETS:-}" ]; then assets=$(realpath "$E2E_ASSETS"); fi
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
sim_pid=""
app_pid=""

cleanup() {
  for pid in $app_pid $sim_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $app_pid $sim_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits (bounded) until a file holds a line matching a pattern; prints it.
wait_line() {
  local file=$1 pattern=$2 what=$3 i
  for i in $(seq 1 200); do
    if grep -Eom1 "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "timed out waiting for $what" >&2
  sed 's/#token=[^[:space:]]*/#token=<hidden>/' "$file" >&2 || true
  return 1
}

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quillot-e2e-ca \
  -keyout ca.key -out ca.pem >/dev/null 2>&1
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout key.pem -out srv.csr >/dev/null 2>&1
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > ext.cnf
openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -out cert.pem -extfile ext.cnf >/dev/null 2>&1

"$sim" --https-port 0 --wss-port 0 --control-port 0 --cert cert.pem --key key.pem \
  > sim.out 2> sim.err &
sim_pid=$!
ports=$(wait_line sim.out '^\{.*"control".*\}$' "the simulator's ports")
port_of() { node -e 'console.log(JSON.parse(process.argv[1])[process.argv[2]])' "$ports" "$1"; }
https_port=$(port_of https)
control_port=$(port_of control)
control_token=$(port_of token)

# Any free port: the usual one may be in use by a program on this machine.
app_args=(--serve --port 0)
if [ -n "$assets" ]; then app_args+=(--assets "$assets"); fi
# Its history goes to the scratch folder, not the user's.
XDG_DATA_HOME="$work/data" SSL_CERT_FILE="$work/ca.pem" QUILLOT_RPC_ENDPOINT="https://127.0.0.1:$https_port/" \
  "$quillot" "${app_args[@]}" > app.out 2> app.err &
app_pid=$!
url=$(wait_line app.out 'http://127\.0\.0\.1:[0-9]+/#token=[^[:space:]]+' "the page address")

cd "$here"
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund >/dev/null
status=0
# The restart test starts programs of its own, the same way.
E2E_URL="$url" E2E_RESET="http://127.0.0.1:$control_port/reset" E2E_CONTROL_TOKEN="$control_token" \
  E2E_CONTROL="http://127.0.0.1:$control_port" E2E_QUILLOT="$quillot" E2E_ASSETS="$assets" \
  E2E_CA="$work/ca.pem" E2E_RPC="https://127.0.0.1:$https_port/" \
  E2E_HISTORY="$work/data/quillot/history.db" \
  node --test --test-concurrency=1 ${E2E_CASES:-cases/} || status=$?
if ! kill -0 "$app_pid" 2>/dev/null; then
  echo "quillot exited during the tests; its standard error:" >&2
  tail -n 20 "$work/app.err" >&2 || true
  status=1
fi
exit "$status"
