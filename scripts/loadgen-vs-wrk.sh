#!/usr/bin/env bash
# Runs loadgen and wrk against one simulated service with the same request
# body, and prints both rates and their ratio. Everything is bounded in time
# and the simulator is stopped on exit. loadgen opens its connections before
# it starts the clock, as wrk does.
#
#   scripts/loadgen-vs-wrk.sh [BUILD_DIR] [--accounts N] [--calls N]
#                             [--concurrency N] [--duration S] [--threads N]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/http"
if [[ $# -gt 0 && $1 != --* ]]; then build=$1; shift; fi
accounts=1000 calls=20000 concurrency=100 duration=10 threads=2
while [[ $# -gt 0 ]]; do
  case $1 in
    --accounts) accounts=$2; shift 2 ;;
    --calls) calls=$2; shift 2 ;;
    --concurrency) concurrency=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

sim="$build/tools/activity-sim/activity-sim"
loadgen="$build/bench/loadgen/loadgen"
for exe in "$sim" "$loadgen"; do
  [[ -x $exe ]] || { echo "missing $exe (build activity-sim and loadgen first)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }

work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Throwaway CA and server certificate for 127.0.0.1.
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=loadgen-ca \
    -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout key.pem -out srv.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' > ext.cnf
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
    -out cert.pem -extfile ext.cnf 2>/dev/null
)
export SSL_CERT_FILE="$work/ca.pem"

"$sim" --https-port 0 --wss-port 0 --control-port 0 --cert "$work/cert.pem" \
  --key "$work/key.pem" --threads "$threads" > "$work/ports" 2> "$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 50); do [[ -s $work/ports ]] && break; sleep 0.1; done
[[ -s $work/ports ]] || { echo "activity-sim did not start:" >&2; cat "$work/sim.err" >&2; exit 1; }
ports=$(head -n1 "$work/ports")
https=$(sed -E 's/.*"https":([0-9]+).*/\1/' <<<"$ports")
wss=$(sed -E 's/.*"wss":([0-9]+).*/\1/' <<<"$ports")
control=$(sed -E 's/.*"control":([0-9]+).*/\1/' <<<"$ports")
token=$(sed -E 's/.*"token":"([0-9a-f]*)".*/\1/' <<<"$ports")
endpoint="https://127.0.0.1:$https/"
stats() { curl -s --max-time 5 -H "Authorization: Bearer $token" "http://127.0.0.1:$control/stats"; }

# The same body for both tools: one points query of loadgen's first account.
url=$("$loadgen" --endpoint "$endpoint" --dump-request "$work/body.bin")
cat > "$work/post.lua" <<LUA
wrk.method = "POST"
local f = io.open("$work/body.bin", "rb")
wrk.body = f:read("*a")
f:close()
wrk.headers["User-Agent"] = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/149.0.0.0 Safari/537.36"
wrk.headers["Origin"] = "https://hd.huya.com"
wrk.headers["Referer"] = "https://hd.huya.com/"
wrk.headers["Content-Type"] = "application/octet-stream"
wrk.headers["Accept-Language"] = "zh-CN,zh;q=0.9"
LUA

echo "== wrk: $concurrency connections, ${duration}s"
wrk_out=$(timeout $((duration + 30)) wrk -t "$threads" -c "$concurrency" -d "${duration}s" \
  -s "$work/post.lua" "$url")
echo "$wrk_out" | grep -E 'Requests/sec|Latency|requests in|Non-2xx|Socket errors' || true
wrk_rate=$(awk '/Requests\/sec/ {print $2}' <<<"$wrk_out")

curl -s --max-time 5 -H "Authorization: Bearer $token" -X DELETE "http://127.0.0.1:$control/log" >/dev/null
before=$(stats)
echo "== loadgen https: $accounts accounts, $calls calls, concurrency $concurrency"
lg_out=$(timeout 300 "$loadgen" --endpoint "$endpoint" --transport http --accounts "$accounts" \
  --calls "$calls" --concurrency "$concurrency" --threads "$threads" --warmup || true)
echo "$lg_out"
after=$(stats)
lg_rate=$(sed -nE 's/.*calls\/s=([0-9.]+).*/\1/p' <<<"$lg_out")
echo "simulator stats before: $before"
echo "simulator stats after:  $after"

before=$(stats)
echo "== loadgen wss: $accounts accounts, $calls calls, concurrency $concurrency"
wss_out=$(timeout 300 "$loadgen" --wss-host "127.0.0.1:$wss" --transport wss \
  --accounts "$accounts" --calls "$calls" --concurrency "$concurrency" --threads "$threads" \
  --warmup 2>&1 || true)
echo "$wss_out"
after=$(stats)
wss_rate=$(sed -nE 's/.*calls\/s=([0-9.]+).*/\1/p' <<<"$wss_out")
echo "simulator stats before: $before"
echo "simulator stats after:  $after"

echo "== summary"
echo "wrk calls/s:           ${wrk_rate:-n/a}"
echo "loadgen https calls/s: ${lg_rate:-n/a}"
echo "loadgen wss calls/s:   ${wss_rate:-n/a}"
if [[ -n ${wrk_rate:-} && -n ${lg_rate:-} ]]; then
  awk -v a="$lg_rate" -v b="$wrk_rate" 'BEGIN { printf "https / wrk ratio:     %.2f\n", a / b }'
fi
if [[ -n ${wss_rate:-} && -n ${lg_rate:-} ]]; then
  awk -v a="$wss_rate" -v b="$lg_rate" 'BEGIN { printf "wss / https ratio:     %.2f\n", a / b }'
fi
