#!/usr/bin/env bash
# Builds build-bench (GCC, RelWithDebInfo, benchmarks on) and runs every
# benchmark: the codec, the failure path, the whole-process comparison with
# the floor worker (including start-up), the system calls per invocation,
# the peak RSS over a million invocations, the --http-events and
# --cloudevents mappings, and ozo-invoke against hostile workers. ROUNDS, INVOCATIONS and STARTUPS override the
# process benchmark's defaults; MILLION=0 skips the million-invocation run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOZO_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j "$(nproc)"
echo "== codec"
build-bench/bench/codec_bench --benchmark_min_time=0.5
echo "== failure path"
build-bench/bench/failure_bench
echo "== system calls per invocation"
build-bench/bench/process_bench --syscalls
echo "== whole process"
million=()
[ "${MILLION:-1}" = 1 ] && million=(--million)
build-bench/bench/process_bench --rounds "${ROUNDS:-7}" --invocations "${INVOCATIONS:-2000}" \
  --startups "${STARTUPS:-200}" "${million[@]}"
echo "== the container platforms' mappings, per request"
build-bench/bench/mapping_bench
echo "== ozo-invoke against hostile workers"
build-bench/bench/invoke_bench "${INVOKE_ROUNDS:-3}"
