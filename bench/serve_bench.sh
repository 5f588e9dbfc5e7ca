#!/usr/bin/env bash
# ozo-invoke --serve against ozo-invoke --repeat on the same function and
# event, in the same run: requests per second, p50 and p99 through the HTTP
# endpoint (wrk, keep-alive connections) at 1 and 4 workers, and the
# server's own CPU time per request (its threads only; the workers are
# other processes). Rounds are interleaved; medians are printed. With
# BEFORE=OTHER_BUILD_DIR, every endpoint row is run with that build's
# ozo-invoke too, in the same rounds (which one goes first alternates), and
# the table gets the ratio of each row's rate to the other build's.
#
#   bench/serve_bench.sh [BUILD_DIR]     (default build-bench)
#   ROUNDS=5 SECONDS_PER_RUN=3 SERVER_CPUS=2-9 CLIENT_CPUS=10-13 BEFORE=build-old bench/serve_bench.sh
#   ONLY=mappings ROUNDS=11 bench/serve_bench.sh   (--http-events, --cloudevents against --serve)
#
# The server and its workers run on SERVER_CPUS, wrk on CLIENT_CPUS. The
# HTTP floor is a request the server answers itself (GET, 405) through the
# same client: what any HTTP exchange on loopback costs, with no worker.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
invoke=$build/tools/ozo-invoke/ozo-invoke
echo_demo=$build/echo_demo/echo_demo
rounds=${ROUNDS:-5}
seconds=${SECONDS_PER_RUN:-3}
server_cpus=${SERVER_CPUS:-2-9}
client_cpus=${CLIENT_CPUS:-10-13}
before=${BEFORE:-}
# wrk's threads: one per client processor, at most one per connection.
client_threads=$(taskset -c "$client_cpus" nproc)
event='{"n":1}'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$event'
LUA
# --http-events and --cloudevents (binary mode, with a reply event): the
# same event through each mapping, at one connection against plain --serve.
cat >"$work/http-events.lua" <<LUA
wrk.method = "POST"
wrk.path = "/items/7?a=1"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$event'
LUA
cat >"$work/cloudevents.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["ce-specversion"] = "1.0"
wrk.headers["ce-id"] = "bench-1"
wrk.headers["ce-source"] = "/bench"
wrk.headers["ce-type"] = "dev.ozo.bench"
wrk.body = '$event'
LUA
# The HTTP floor: a request the server answers itself (405), no worker.
cat >"$work/get.lua" <<LUA
wrk.method = "GET"
LUA

to_us() {  # wrk's "171.00us", "1.25ms", "1.02s" in microseconds
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) print v; else if (t ~ /ms$/) print v * 1000; else print v * 1000000 }'
}

# One --repeat run: invocations per second, median and p99 in us.
repeat_run() {
  local line
  line=$(taskset -c "$server_cpus" "$invoke" --repeat 20000 --handler echo_handler --event "$event" "$echo_demo" 2>&1 >/dev/null | tail -1)
  awk '{ for (i = 1; i <= NF; i++) { if ($(i+1) == "per") r = $i; if ($i == "median") m = $(i+1) * 1000; if ($i == "p99") p = $(i+1) * 1000 } } END { print r, m, p }' <<<"$line"
}

# One run through the endpoint: requests per second, p50 and p99 in us,
# server CPU us per request.
serve_run() {
  local workers=$1 connections=$2 script=${3:-post} binary=${4:-$invoke} threads port pid before after out requests
  local mapping=()
  threads=$((connections < client_threads ? connections : client_threads))
  case $script in
    http-events) mapping=(--http-events) ;;
    cloudevents) mapping=(--cloudevents --reply-type dev.ozo.bench.done) ;;
  esac
  taskset -c "$server_cpus" "$binary" --serve 0 --workers "$workers" --handler echo_handler "${mapping[@]}" \
    "$echo_demo" 2>"$work/server.log" >/dev/null &
  pid=$!
  for _ in $(seq 200); do grep -q 'listening on' "$work/server.log" && break; sleep 0.01; done
  port=$(grep -o 'listening on http://127.0.0.1:[0-9]*' "$work/server.log" | cut -d: -f3)
  before=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  out=$(taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/$script.lua" \
    "http://127.0.0.1:$port/")
  after=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  kill -TERM "$pid"
  wait "$pid"
  if [ "$script" != get ] && grep -q 'Non-2xx' <<<"$out"; then echo "non-2xx answers:" >&2; echo "$out" >&2; exit 1; fi
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  echo "$(awk '/Requests\/sec/ { print $2 }' <<<"$out") $(to_us "$(awk '$1 == "50%" { print $2 }' <<<"$out")")" \
    "$(to_us "$(awk '$1 == "99%" { print $2 }' <<<"$out")")" \
    "$(awk -v t=$((after - before)) -v n="$requests" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", t / hz * 1e6 / n }')"
}

configs=("repeat" "floor 1 1" "serve 1 1" "serve 1 8" "serve 1 64" "serve 4 1" "serve 4 8" "serve 4 64"
         "http-events 1 1" "cloudevents 1 1")
# ONLY=mappings: plain --serve and the two mappings at one connection, for
# more rounds in the same time.
[ "${ONLY:-}" = mappings ] && configs=("serve 1 1" "http-events 1 1" "cloudevents 1 1")
builds=(after)
[ -n "$before" ] && builds=(after before)
for ((round = 1; round <= rounds; round++)); do
  for config in "${configs[@]}"; do
    read -r kind workers connections <<<"$config"
    if [ "$kind" = repeat ]; then
      echo "$config $(repeat_run) -" >>"$work/results"
      continue
    fi
    script=post
    [ "$kind" = floor ] && script=get
    case $kind in http-events | cloudevents) script=$kind ;; esac
    order=("${builds[@]}")
    ((round % 2 == 0)) && [ -n "$before" ] && order=(before after)
    # Options the other build may not have.
    case $kind in http-events | cloudevents) order=(after) ;; esac
    for build_name in "${order[@]}"; do
      binary=$invoke
      [ "$build_name" = before ] && binary=$before/tools/ozo-invoke/ozo-invoke
      echo "$build_name-$config $(serve_run "$workers" "$connections" "$script" "$binary")" >>"$work/results"
    done
  done
  echo "round $round of $rounds done" >&2
done

echo "raw rows (run, req/s, p50 us, p99 us, server CPU us per request):"
cat "$work/results"
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '| %-28s | %9s | %8s | %8s | %14s |' "run" "req/s" "p50 us" "p99 us" "server CPU us"
[ -n "$before" ] && printf ' %9s | %8s | %8s | %8s |' "before" "p50 us" "p99 us" "ratio"
printf '\n|%s|%s|%s|%s|%s|' "------------------------------" "-----------" "----------" "----------" "----------------"
[ -n "$before" ] && printf '%s|%s|%s|%s|' "-----------" "----------" "----------" "----------"
printf '\n'
# Medians of rate, p50, p99 and CPU of the rows named `$1`.
medians_of() {
  local rows
  rows=$(grep -F -- "$1 " "$work/results" | awk -v n="$(wc -w <<<"$1")" '{ print $(n+1), $(n+2), $(n+3), $(n+4) }')
  echo "$(awk '{ print $1 }' <<<"$rows" | median) $(awk '{ print $2 }' <<<"$rows" | median)" \
    "$(awk '{ print $3 }' <<<"$rows" | median) $(awk '{ print $4 }' <<<"$rows" | median)"
}
for config in "${configs[@]}"; do
  name_in_results=$config
  [ "$config" = repeat ] || name_in_results="after-$config"
  rows=$(grep -F -- "$name_in_results " "$work/results" | awk -v n="$(wc -w <<<"$name_in_results")" '{ print $(n+1), $(n+2), $(n+3), $(n+4) }')
  rate=$(awk '{ print $1 }' <<<"$rows" | median)
  p50=$(awk '{ print $2 }' <<<"$rows" | median)
  p99=$(awk '{ print $3 }' <<<"$rows" | median)
  cpu=-
  [ "$config" = repeat ] || cpu=$(awk '{ print $4 }' <<<"$rows" | median)
  case $config in
    repeat) name="ozo-invoke --repeat" ;;
    floor*) name="HTTP floor (405), 1 conn" ;;
    http-events*) name="--http-events, 1 conn" ;;
    cloudevents*) name="--cloudevents, 1 conn" ;;
    *) read -r _ w c <<<"$config"; name="--serve, $w worker$([ "$w" = 1 ] || echo s), $c conn" ;;
  esac
  printf '| %-28s | %9.0f | %8.0f | %8.0f | %14s |' "$name" "$rate" "$p50" "$p99" "$cpu"
  if [ -n "$before" ] && grep -qF -- "before-$config " "$work/results"; then
    read -r brate bp50 bp99 _ <<<"$(medians_of "before-$config")"
    # The ratio of the medians of each round's own ratio, after / before.
    ratio=$(paste -d' ' <(grep -F -- "after-$config " "$work/results" | awk -v n="$(wc -w <<<"after-$config")" '{ print $(n+1) }') \
                        <(grep -F -- "before-$config " "$work/results" | awk -v n="$(wc -w <<<"before-$config")" '{ print $(n+1) }') |
            awk '{ print $1 / $2 }' | median)
    printf ' %9.0f | %8.0f | %8.0f | %8.3f |' "$brate" "$bp50" "$bp99" "$ratio"
  elif [ -n "$before" ]; then
    printf ' %9s | %8s | %8s | %8s |' - - - -
  fi
  printf '\n'
  echo "$config $rate $p50" >>"$work/medians"
done
if [ "${ONLY:-}" != mappings ]; then
  awk '$1 == "repeat" { rp = $3 } $1 == "floor" { fp = $5 } $1 == "serve" && $2 == 1 && $3 == 1 { sp = $5 } $1 == "serve" && $2 == 1 && $3 == 8 { r1 = $4 }
       $1 == "serve" && $2 == 4 && $3 == 64 { r4 = $4 }
       END { printf "p50 through the endpoint minus --repeat (1 worker, 1 connection): %.0f us\n", sp - rp;
             printf "  of which the HTTP floor: %.0f us; the endpoint'"'"'s own: %.0f us\n", fp, sp - rp - fp;
             printf "4 workers / 1 worker: %.2fx\n", r4 / r1 }' "$work/medians"
fi
# Each mapping's rate over plain --serve's in the same round, and the
# median of those ratios: the machine's drift between rounds cancels.
for mapping in http-events cloudevents; do
  ratios=$(awk -v m="after-$mapping" '$1 == "after-serve" && $2 == 1 && $3 == 1 { s = $4 } $1 == m { printf "%.3f\n", $4 / s }' \
    "$work/results")
  echo "--$mapping / --serve at 1 connection, per round: $(tr '\n' ' ' <<<"$ratios")median $(median <<<"$ratios")"
done
