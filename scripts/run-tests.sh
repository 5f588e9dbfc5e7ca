#!/usr/bin/env bash
# Builds and runs every test: the GCC build (RelWithDebInfo, the default),
# the GCC Release build (what an author who picks it gets), the Clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer, a short run of each
# fuzzer on its seed corpus (the codec's with each input at every level of
# its kernels the processor has, against the portable kernel), and, where
# the cross compiler is installed (scripts/install-deps.sh --aarch64), the
# aarch64 build under qemu-user. FUZZ_SECONDS sets the length of the fuzz
# runs (the codec's fuzzers run twice as long).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

echo "== GCC build and tests"
cmake -S . -B build -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== GCC Release build and tests"
cmake -S . -B build-release -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$jobs"
ctest --test-dir build-release --output-on-failure -j "$jobs"

echo "== Clang build with ASan and UBSan, and tests"
cmake -S . -B build-asan -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Debug -DOZO_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== Fuzzers, ${fuzz_seconds}s (the codec's $((2 * fuzz_seconds))s) each"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DOZO_BUILD_TESTS=OFF -DOZO_BUILD_FUZZERS=ON >/dev/null
cmake --build build-fuzz -j "$jobs"
# The codec's fuzzers compare every level in one process, so one run each,
# for twice as long; the HTTP mappings' parsing rests on the same kernels,
# at the widest level.
for fuzzer in decode_request encode_string http_mapping; do
  seconds=$((2 * fuzz_seconds))
  if [ "$fuzzer" = http_mapping ]; then seconds=$fuzz_seconds; fi
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$fuzzer/." "$work/"
  log="$work.log"
  if ! build-fuzz/fuzz/fuzz_$fuzzer -max_total_time="$seconds" \
      -print_final_stats=1 -artifact_prefix="$work/" "$work" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzzer $fuzzer failed"
    exit 1
  fi
  echo "fuzz_$fuzzer: $(grep -E '^stat::number_of_executed_units' "$log")"
  rm -rf "$work" "$log"
done
# The HTTP request parser has no kernels: one run.
work=$(mktemp -d)
cp -r fuzz/corpus/http_request/. "$work/"
if ! build-fuzz/fuzz/fuzz_http_request -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" >"$work.log" 2>&1; then
  tail -n 60 "$work.log"
  echo "fuzzer http_request failed"
  exit 1
fi
echo "fuzz_http_request: $(grep -E '^stat::number_of_executed_units' "$work.log")"
rm -rf "$work" "$work.log"
if command -v aarch64-linux-gnu-g++ >/dev/null; then
  scripts/run-aarch64-tests.sh
else
  echo "== aarch64: skipped (no cross compiler; scripts/install-deps.sh --aarch64 installs it)"
fi
echo "all tests passed"
