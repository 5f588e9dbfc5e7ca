#!/usr/bin/env bash
# From a fresh checkout to a first invocation: installs what is missing,
# builds the echo function and the local invoker, and runs the function on
# one event as the service would. BUILD_DIR picks the build tree (build/).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build "$build" --target echo_demo ozo-invoke
echo "== ozo-invoke --handler echo_handler --event '{\"hello\":\"world\"}' $build/echo_demo/echo_demo"
"$build/tools/ozo-invoke/ozo-invoke" --handler echo_handler --event '{"hello":"world"}' "$build/echo_demo/echo_demo"
