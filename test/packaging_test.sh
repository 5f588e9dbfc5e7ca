#!/usr/bin/env bash
# Installs ozo from a build tree into a temporary prefix, then, as an author
# outside the tree would: compiles every installed header on its own, builds
# the example function with find_package(ozo) and with pkg-config, runs its
# unit test, and runs it as the host would, checking the response line.
# Usage: packaging_test.sh BUILD_DIR EXAMPLE_DIR CXX BUILD_TYPE SANITIZE STATIC [OZO_INVOKE]
set -euo pipefail

build_dir=$1 example_dir=$2 cxx=$3 build_type=${4:-RelWithDebInfo}
sanitize=$5 static=$6 ozo_invoke=${7:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

# The consumer must be built the way the installed archives were.
cxx_flags="" link_flags=""
if [[ $sanitize == ON ]]; then
  cxx_flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  link_flags="-fsanitize=address,undefined"
fi

echo "== install"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
internal=$(find "$prefix" -path '*/internal*')
[[ -z $internal ]] || fail "internal files installed: $internal"
for f in include/ozo/ozo.h include/ozo/register.h include/ozo/testing.h; do
  [[ -f $prefix/$f ]] || fail "missing $f"
done
config=$(find "$prefix" -name ozoConfig.cmake)
[[ -n $config && -f $(dirname "$config")/ozoConfigVersion.cmake ]] || fail "no CMake package"
pc=$(find "$prefix" -name ozo.pc)
[[ -n $pc ]] || fail "no ozo.pc"

echo "== every public header compiles on its own"
for header in "$prefix"/include/ozo/*.h; do
  echo "#include <ozo/$(basename "$header")>" |
    "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
    fail "$(basename "$header") is not self-contained"
done

echo "== example with find_package"
cmake -S "$example_dir" -B "$work/build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_CXX_FLAGS="$cxx_flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags" -DOZO_STATIC_EXECUTABLES="$static" >/dev/null
cmake --build "$work/build"
ctest --test-dir "$work/build" --output-on-failure

echo "== example with pkg-config"
export PKG_CONFIG_PATH=${pc%/*}
pkg_libs=(--libs) static_flag=""
[[ $static == ON ]] && pkg_libs=(--static --libs) static_flag=-static
# shellcheck disable=SC2046,SC2086
"$cxx" $cxx_flags -o "$work/json_sum_pc" "$example_dir/json_sum.cc" "$example_dir/main.cc" \
  $(pkg-config --cflags ozo) $link_flags $(pkg-config "${pkg_libs[@]}" ozo) $static_flag

echo "== run as the host would"
request='{"RequestID":"1","EventObject":"{\"numbers\":[1,2,3]}"}'
want='{"RequestID":"1","Success":true,"result":"{\"sum\":6,\"count\":3}"}'
for binary in "$work/build/json_sum" "$work/json_sum_pc"; do
  got=$(printf '%s\n' "$request" |
    YAL_OZO_INVOKE_PIPE=0 YAL_OZO_RESPONSE_PIPE=3 YAL_USER_FUNCTION_HANDLER=json_sum \
      "$binary" 3>&1 1>/dev/null 2>/dev/null)
  [[ $got == "$want" ]] || fail "$binary answered: $got"
  echo "$binary: $got"
done
if [[ -n $ozo_invoke ]]; then
  got=$("$ozo_invoke" --handler json_sum --event '{"numbers":[1,2,3]}' "$work/build/json_sum")
  [[ $got == '{"sum":6,"count":3}' ]] || fail "ozo-invoke printed: $got"
  echo "ozo-invoke: $got"
fi
echo "packaging works"
