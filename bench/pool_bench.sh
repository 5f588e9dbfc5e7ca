#!/usr/bin/env bash
# The pool of ozo-invoke --serve under two clients or workers that cost it
# restarts, for one or more ozo-invoke binaries in the same run (say, one
# built before a change and one after), rounds interleaved, medians printed:
#
#   alternating  4 workers of echo_demo; wrk with 8 connections of the
#                default description, and beside it one connection that
#                alternates Ozo-Memory 128/129. Requests per second of each,
#                and worker starts per second (distinct worker pids in the
#                log, less the 4 started first).
#   one-stray    1 worker of hostile_worker extra-response (it answers its
#                first request twice); one wrk connection. Requests per
#                second, answers that were not 200, and the server's own
#                VmHWM at the end.
#
#   bench/pool_bench.sh BUILD_DIR OZO_INVOKE...
#   ROUNDS=3 SECONDS_PER_RUN=5 SERVER_CPUS=8-11 CLIENT_CPUS=12-13 bench/pool_bench.sh build /tmp/old/ozo-invoke build/tools/ozo-invoke/ozo-invoke
#
# BUILD_DIR gives echo_demo and test/hostile_worker; the server and its
# workers run on SERVER_CPUS, wrk on CLIENT_CPUS.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
shift
echo_demo=$build/echo_demo/echo_demo
hostile=$build/test/hostile_worker
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-5}
server_cpus=${SERVER_CPUS:-8-11}
client_cpus=${CLIENT_CPUS:-12-13}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"n":1}'
LUA
cat >"$work/alternate.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  return wrk.format("POST", "/", { ["Ozo-Memory"] = (n % 2 == 0) and "128" or "129" }, '{"n":1}')
end
LUA

# Starts `$@` as a server; sets pid and port.
start_server() {
  taskset -c "$server_cpus" "$@" 2>"$work/server.log" >/dev/null &
  pid=$!
  for _ in $(seq 500); do grep -q 'listening on' "$work/server.log" && break; sleep 0.01; done
  port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$work/server.log" | cut -d: -f3)
}

stop_server() {
  kill -TERM "$pid"
  wait "$pid" || true
}

rate() { awk '/^Requests\/sec/ { printf "%.0f", $2 }' "$1"; }
non2xx() { awk '/Non-2xx/ { n = $5 } END { print n + 0 }' "$1"; }

# Prints: default req/s, alternating req/s, worker starts per second.
alternating_run() {
  local invoke=$1 workers
  start_server "$invoke" --serve 0 --workers 4 --handler echo_handler "$echo_demo"
  taskset -c "$client_cpus" wrk -t1 -c1 -d"${seconds}s" -s "$work/alternate.lua" "http://127.0.0.1:$port/" \
    >"$work/alternate.out" &
  local alternate=$!
  taskset -c "$client_cpus" wrk -t4 -c8 -d"${seconds}s" -s "$work/post.lua" "http://127.0.0.1:$port/" \
    >"$work/default.out"
  wait "$alternate"
  stop_server
  # "worker 123" in the pool's lines, "worker=123" in the access log.
  workers=$(grep -oE 'worker[= ][0-9]+' "$work/server.log" | grep -oE '[0-9]+' | sort -u | wc -l)
  echo "$(rate "$work/default.out") $(rate "$work/alternate.out") $(((workers - 4) / seconds))"
}

# Prints: req/s, answers not 200, the server's VmHWM in KiB.
stray_run() {
  local invoke=$1 hwm
  start_server "$invoke" --serve 0 --workers 1 --quiet "$hostile" extra-response
  taskset -c "$client_cpus" wrk -t1 -c1 -d"${seconds}s" -s "$work/post.lua" "http://127.0.0.1:$port/" >"$work/stray.out"
  hwm=$(awk '/^VmHWM/ { print $2 }' "/proc/$pid/status")
  stop_server
  echo "$(rate "$work/stray.out") $(non2xx "$work/stray.out") $hwm"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A results
for round in $(seq "$rounds"); do
  for invoke in "$@"; do
    results[$invoke,alternating]+="$(alternating_run "$invoke")"$'\n'
    results[$invoke,stray]+="$(stray_run "$invoke")"$'\n'
  done
  echo "round $round done" >&2
done

column() { printf '%s' "${results[$1]}" | awk -v c="$2" 'NF { print $c }' | median; }
printf '%-50s %12s %12s %10s | %10s %10s %10s\n' binary default/s alternate/s starts/s stray-req/s not-200 HWM-KiB
for invoke in "$@"; do
  printf '%-50s %12s %12s %10s | %10s %10s %10s\n' "$invoke" \
    "$(column "$invoke,alternating" 1)" "$(column "$invoke,alternating" 2)" "$(column "$invoke,alternating" 3)" \
    "$(column "$invoke,stray" 1)" "$(column "$invoke,stray" 2)" "$(column "$invoke,stray" 3)"
done
