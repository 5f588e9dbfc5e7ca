#!/usr/bin/env bash
# The server's own instructions per request (callgrind, the ozo-invoke
# process only; the workers are other processes) for plain --serve,
# --http-events and --cloudevents (binary mode, with a reply event), on
# one keep-alive connection: two runs of 500 and 2500 requests each, the
# difference over 2000, so that start and stop cancel. Exact, so the
# machine's load does not move it; valgrind runs no AVX-512, so the codec
# is counted at its AVX2 level.
#
#   bench/serve_count.sh [BUILD_DIR]     (default build-bench)
#   SERVER_CPUS=7-9 CLIENT_CPUS=10 bench/serve_count.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
invoke=$build/tools/ozo-invoke/ozo-invoke
echo_demo=$build/echo_demo/echo_demo
server_cpus=${SERVER_CPUS:-2-9}
client_cpus=${CLIENT_CPUS:-10-13}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count MODE REQUESTS: the server's instructions over the whole run.
count() {
  local mode=$1 requests=$2 mapping=() pid port
  case $mode in
    http-events) mapping=(--http-events) ;;
    cloudevents) mapping=(--cloudevents --reply-type dev.ozo.bench.done) ;;
  esac
  taskset -c "$server_cpus" valgrind --tool=callgrind --callgrind-out-file="$work/out" "$invoke" --serve 0 --quiet \
    --handler echo_handler "${mapping[@]}" "$echo_demo" 2>"$work/log" &
  pid=$!
  for _ in $(seq 3000); do grep -q 'listening on' "$work/log" && break; sleep 0.01; done
  port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$work/log" | cut -d: -f3)
  taskset -c "$client_cpus" python3 - "$port" "$requests" "$mode" <<'PY'
import http.client, sys
port, requests, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
connection = http.client.HTTPConnection("127.0.0.1", port)
headers = {"Content-Type": "application/json"}
path = "/items/7?a=1" if mode == "http-events" else "/"
if mode == "cloudevents":
    headers.update({"ce-specversion": "1.0", "ce-id": "bench-1", "ce-source": "/bench", "ce-type": "dev.ozo.bench"})
for _ in range(requests):
    connection.request("POST", path, body=b'{"n":1}', headers=headers)
    response = connection.getresponse()
    response.read()
    assert response.status == 200, response.status
PY
  kill -TERM "$pid"
  wait "$pid" || true
  awk '/^summary:/ { print $2 }' "$work/out"
}

plain=0
for mode in plain http-events cloudevents; do
  per=$((($(count "$mode" 2500) - $(count "$mode" 500)) / 2000))
  [ "$mode" = plain ] && plain=$per
  echo "$mode: $per instructions per request in the server ($((per - plain)) more than plain --serve)"
done
