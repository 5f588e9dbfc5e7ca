#!/usr/bin/env bash
# The images ozo_add_container built, read as a registry and an engine
# read them: skopeo inspects the archive; umoci unpacks its layer into a
# root file system that holds nothing else; the entrypoint from the image's
# own configuration runs in that root under chroot, as the image's user,
# with PORT set and the clean environment an engine gives (plus the /proc
# and /dev/null every engine mounts), and serves /readyz, an HTTP-shaped
# request and a CloudEvent to curl. Prints each image's size and its time
# from start to ready. Skipped (status 77) when not run as root, or as a
# root that may not mount, which chroot and the engine's mounts need.
# Usage: container_image_test.sh STORE_IMAGE EVENTS_IMAGE
set -euo pipefail
store_image=$1 events_image=$2

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in skopeo umoci curl python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
if [[ $(id -u) != 0 ]]; then
  echo "not root: chroot and mount are not available; skipped"
  exit 77
fi

work=$(mktemp -d)
mounts=() pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for mount in "${mounts[@]}"; do umount -l "$mount" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A value of the image's configuration: config KEY (a Python expression
# over the parsed JSON `c`, printing one word per line).
config() { python3 -c "import json, sys; c = json.load(sys.stdin); $1" <"$work/config.json"; }

# Unpacks IMAGE into $work/NAME/bundle and starts its entrypoint there;
# sets url, pid and the start-to-ready milliseconds. run_image NAME IMAGE
run_image() {
  local name=$1 image=$2
  local dir=$work/$name
  mkdir -p "$dir/layout"
  skopeo inspect "oci-archive:$image" >"$dir/inspect.json" || fail "skopeo cannot read $image"
  skopeo inspect --config "oci-archive:$image" >"$work/config.json"
  tar -xf "$image" -C "$dir/layout"
  umoci unpack --image "$dir/layout:latest" "$dir/bundle" >/dev/null || fail "umoci cannot unpack $image"
  local root=$dir/bundle/rootfs
  # Nothing in the root but the adapter, the function and their libraries.
  local entry
  [[ -x $root/ozo/ozo-invoke ]] || fail "$name: no /ozo/ozo-invoke"
  for entry in "$root"/*; do
    case ${entry##*/} in ozo | lib | lib64 | usr) ;; *) fail "$name: the root holds ${entry##*/}" ;; esac
  done
  echo "$name: $(stat -c %s "$image") bytes; layer: $(cd "$root" && find . -type f -printf '%s %p\n' | sort -k2 |
    awk '{ total += $1; printf "%s %s, ", $2, $1 } END { printf "%d bytes in all\n", total }')"

  [[ $(config 'print(c["config"]["User"])') == 65532:65532 ]] || fail "$name: not an unprivileged user"
  [[ $(config 'print(*c["config"]["ExposedPorts"])') == 8080/tcp ]] || fail "$name: does not expose 8080/tcp"
  config 'print(c["config"]["Labels"]["dev.ozo.version"])' | grep -qE '^[0-9]+\.[0-9]+' || fail "$name: no version label"
  mapfile -t command < <(config 'print(*(c["config"].get("Entrypoint") or []), *(c["config"].get("Cmd") or []), sep="\n")')
  [[ ${command[0]} == /* ]] || fail "$name: the entrypoint is not an absolute path: ${command[*]}"
  # A cross build's image runs on its own machines only: an emulator
  # would have to be inside the root.
  local architecture machine
  architecture=$(config 'print(c["architecture"])')
  machine=$(uname -m)
  case $machine in x86_64) machine=amd64 ;; aarch64) machine=arm64 ;; esac
  if [[ $architecture != "$machine" ]]; then
    echo "$name: an $architecture image on $machine: read, unpacked and checked, not run"
    url=""
    return
  fi

  mkdir -p "$root/proc" "$root/dev"
  touch "$root/dev/null"
  # Root without the right to mount (a container without CAP_SYS_ADMIN)
  # cannot give the entrypoint what an engine would.
  if ! mount -t proc proc "$root/proc" 2>"$dir/mount.err"; then
    echo "$name: read, unpacked and checked; not run: cannot mount /proc here: $(cat "$dir/mount.err")"
    exit 77
  fi
  mounts+=("$root/proc")
  mount --bind /dev/null "$root/dev/null" && mounts+=("$root/dev/null")

  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  url=http://127.0.0.1:$port
  local started
  started=$(date +%s%N)
  env -i PORT="$port" "$(command -v chroot)" --userspec=65532:65532 "$root" "${command[@]}" 2>"$dir/log" &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 2000); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$url/readyz" || true) == 200 ]] && break
    kill -0 "$pid" 2>/dev/null || fail "$name: the entrypoint ended: $(cat "$dir/log")"
    sleep 0.005
  done
  ready_ms=$((($(date +%s%N) - started) / 1000000))
  [[ $(curl -s -o /dev/null -w '%{http_code}' "$url/readyz") == 200 ]] || fail "$name: never ready: $(cat "$dir/log")"
  echo "$name: ready ${ready_ms} ms after start, as: ${command[*]}"
}

run_image store "$store_image"
[[ -n $url ]] || { echo "the images are well formed"; exit 0; }
printf 'bytes\xff\x00' >"$work/bytes"
status=$(curl -sS -o /dev/null -D "$work/headers" -w '%{http_code}' --data-binary @"$work/bytes" \
  -H 'Content-Type: application/octet-stream' "$url/items")
[[ $status == 201 ]] || fail "POST /items in the image: $status"
location=$(sed -n 's/^location: \(.*\)\r$/\1/Ip' "$work/headers")
curl -sS -o "$work/got" "$url$location"
cmp -s "$work/got" "$work/bytes" || fail "GET $location in the image gave: $(od -c "$work/got")"
[[ $(curl -s -o /dev/null -w '%{http_code}' "$url/nothing") == 404 ]] || fail "an unknown path in the image"
kill -TERM "$pid"
wait "$pid" || fail "the store did not stop cleanly: $(cat "$work/store/log")"

run_image events "$events_image"
status=$(curl -sS -o "$work/reply" -D "$work/headers" -w '%{http_code}' --data-binary '{"item":8}' \
  -H 'ce-specversion: 1.0' -H 'ce-id: 1' -H 'ce-source: /image-test' -H 'ce-type: dev.ozo.items.created' \
  -H 'Content-Type: application/json' "$url/")
[[ $status == 200 ]] || fail "a CloudEvent in the image: $status $(cat "$work/reply")"
grep -qi '^ce-type: dev.ozo.items.recorded' "$work/headers" || fail "no reply event: $(cat "$work/headers")"
grep -q '"source":"/image-test"' "$work/reply" || fail "the handler's view: $(cat "$work/reply")"
kill -TERM "$pid"
wait "$pid" || fail "the consumer did not stop cleanly: $(cat "$work/events/log")"
echo "the images serve"
