#!/usr/bin/env bash
# ozo-invoke --serve as container platforms use it, over real processes
# and curl: /healthz and /readyz (never logged, 503 while stopping),
# --content-type, --cors, --serve container on $PORT (the function as
# configured, whatever the request headers say), --http-events with
# the example store (routes, 201 with Location, 404, a binary body
# round-tripped) and a CloudEvent in binary mode.
# Usage: serve_platform_test.sh OZO_INVOKE HTTP_ITEMS ECHO_DEMO INVOKE_FUNCTIONS
set -euo pipefail
invoke=$1 items=$2 echo_demo=$3 functions=$4

work=$(mktemp -d)
pids=()
cleanup() {
  # SIGTERM: an idle server stops at once, and ends its workers.
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do [[ -e $log ]] && { echo "--- $log" >&2; cat "$log" >&2; }; done
  exit 1
}

# Starts ozo-invoke with ARGS, its log in $work/NAME.log; sets url, pid.
# start NAME [VAR=VALUE...] -- ARGS...
start() {
  local name=$1 env=()
  shift
  while [[ $1 != -- ]]; do env+=("$1"); shift; done
  shift
  env "${env[@]}" "$invoke" "$@" 2>"$work/$name.log" >/dev/null &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 1000); do
    url=$(sed -n 's|.*listening on \(http://[^ ]*\) .*|\1|p' "$work/$name.log")
    [[ -n $url ]] && break
    kill -0 "$pid" 2>/dev/null || fail "$name: ozo-invoke ended before listening"
    sleep 0.01
  done
  [[ -n $url ]] || fail "$name: not listening"
  url=${url/0.0.0.0/127.0.0.1}
}

# request METHOD PATH [curl args...]: sets status, and the headers and
# body in $work/headers and $work/body.
request() {
  local method=$1 path=$2
  shift 2
  status=$(curl -sS -X "$method" -o "$work/body" -D "$work/headers" -w '%{http_code}' "$@" "$url$path")
}
header() { sed -n "s/^$1: \(.*\)\r$/\1/Ip" "$work/headers" | head -1; }
expect() {  # expect STATUS WHAT
  [[ $status == "$1" ]] || fail "$2: status $status, not $1: $(cat "$work/headers" "$work/body")"
}

echo "== health and readiness, answered by the server itself and never logged"
start plain -- --serve 127.0.0.1:0 --handler echo_handler --content-type application/json "$echo_demo"
request GET /healthz; expect 200 "GET /healthz"
request HEAD /healthz -I; expect 200 "HEAD /healthz"
request GET /readyz; expect 200 "GET /readyz"
request POST / --data-binary '{"a":1}'; expect 200 "an invocation"
[[ $(header content-type) == application/json ]] || fail "--content-type: $(cat "$work/headers")"
[[ $(cat "$work/body") == '{"a":1}' ]] || fail "the echo: $(cat "$work/body")"
request GET /; expect 405 "plain --serve takes POST only"
if grep -E 'healthz|readyz' "$work/plain.log"; then fail "health checks are in the log"; fi
grep -q 'target=/ ' "$work/plain.log" || grep -q 'request .*: 200' "$work/plain.log" ||
  fail "the invocation is not in the log"

echo "== --serve container: all interfaces, the port from PORT"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start container PORT="$port" -- --serve container --handler echo_handler "$echo_demo"
grep -q "listening on http://0.0.0.0:$port " "$work/container.log" || fail "not on 0.0.0.0:$port"
request GET /readyz; expect 200 "readiness in a container"
# The image fixes the function: a client cannot pick another handler.
request POST / -H 'Ozo-Handler: no_such_handler' -H 'Ozo-Memory: 4096' --data-binary 'as configured'
expect 200 "a request that names another handler in a container"
[[ $(cat "$work/body") == 'as configured' ]] || fail "in a container: $(cat "$work/body")"
status=0
PORT=nonsense "$invoke" --serve container "$echo_demo" 2>"$work/badport.err" || status=$?
[[ $status == 2 ]] && grep -q 'PORT="nonsense"' "$work/badport.err" ||
  fail "PORT=nonsense: status $status: $(cat "$work/badport.err")"

echo "== --http-events: the store routes on method and path"
start items -- --serve 127.0.0.1:0 --handler items --http-events --cors '*' "$items"
printf '\xff\x00\x01binary\xfe' >"$work/bytes"
request POST /items --data-binary @"$work/bytes" -H 'Content-Type: application/octet-stream'
expect 201 "POST /items"
location=$(header location)
[[ $location == /items/1 ]] || fail "Location: $location"
[[ $(header access-control-allow-origin) == '*' ]] || fail "--cors on an answer: $(cat "$work/headers")"
request GET "$location"; expect 200 "GET $location"
cmp -s "$work/body" "$work/bytes" || fail "the binary body came back as: $(od -c "$work/body")"
[[ $(header content-type) == application/octet-stream ]] || fail "the item's type: $(cat "$work/headers")"
request GET /items/99; expect 404 "an unknown item"
request GET '/nothing?a=1&b=2'; expect 404 "an unknown path"
request DELETE "$location"; expect 405 "another method"
[[ $(header allow) == GET ]] || fail "Allow: $(cat "$work/headers")"
request OPTIONS /items -H 'Origin: https://a.example' -H 'Access-Control-Request-Method: PUT'
expect 204 "a preflight"
[[ $(header access-control-allow-methods) == *PUT* ]] || fail "the preflight: $(cat "$work/headers")"

echo "== --cloudevents: a binary-mode event and its reply"
start events -- --serve 127.0.0.1:0 --handler record --cloudevents --reply-type dev.ozo.recorded "$items"
ce=(-H 'ce-specversion: 1.0' -H 'ce-id: e-1' -H 'ce-source: /tests' -H 'ce-type: dev.ozo.created'
    -H 'Content-Type: application/json')
request POST / "${ce[@]}" --data-binary '{"item":8}'; expect 200 "a CloudEvent"
[[ $(header ce-type) == dev.ozo.recorded && -n $(header ce-id) && $(header ce-id) != e-1 ]] ||
  fail "the reply event: $(cat "$work/headers")"
grep -q '"attributes":{"specversion":"1.0","id":"e-1","source":"/tests","type":"dev.ozo.created","datacontenttype":"application/json"},"dataBytes":10' \
  "$work/body" || fail "the handler's view: $(cat "$work/body")"
request POST / -H 'ce-specversion: 1.0' -H 'ce-id: e-2' -H 'ce-type: t' --data-binary x
expect 400 "no source"
grep -q 'required attribute source is missing' "$work/body" || fail "the 400: $(cat "$work/body")"

echo "== stopping: the listener closes; a request begun before is answered, /readyz 503 and /healthz 200"
start stopping -- --serve 127.0.0.1:0 --grace 20s "$functions"
python3 - "$url" "$pid" "$work/stopping.log" <<'PY' || fail "readiness while stopping"
import http.client, os, signal, socket, sys, time, urllib.parse
url, pid, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
address = urllib.parse.urlsplit(url)
def wait_until(test):
    for _ in range(3000):
        if test():
            return
        time.sleep(0.01)
    sys.exit("timed out")
# Requests whose heads are begun, to be finished once the stop has begun.
begun = {}
for path in ("/readyz", "/healthz"):
    begun[path] = socket.create_connection((address.hostname, address.port))
    begun[path].sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n".encode())
# An invocation that outlasts the test keeps the server stopping.
mark = log + ".running"
slow = http.client.HTTPConnection(address.hostname, address.port, timeout=60)
slow.request("POST", "/", body=mark.encode(), headers={"Ozo-Handler": "marks_then_sleeps"})
wait_until(lambda: os.path.exists(mark))
os.kill(pid, signal.SIGTERM)
wait_until(lambda: "stopping" in open(log).read())
for path, want in (("/readyz", 503), ("/healthz", 200)):
    begun[path].sendall(b"\r\n")
    answer = begun[path].makefile("rb").readline().decode()
    assert answer.startswith(f"HTTP/1.1 {want} "), (path, answer)
try:
    socket.create_connection((address.hostname, address.port), timeout=5).close()
    sys.exit("a new connection was accepted while stopping")
except ConnectionRefusedError:
    pass
# A second signal ends the stop at once, the workers' process groups with it.
os.kill(pid, signal.SIGTERM)
PY
wait "$pid" 2>/dev/null || true
echo "the platform contract holds"
