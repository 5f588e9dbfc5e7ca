#!/usr/bin/env bash
# ozo as its users get it, outside this tree. Installs the package from a
# build tree into a temporary prefix and checks the install tree; compiles
# every installed header on its own; builds the examples against the
# package with find_package(ozo) and with pkg-config, and runs their tests;
# packages functions with ozo_add_function (and images with
# ozo_add_container), deletes the build tree, and runs each archive
# unpacked in a fresh directory through the installed ozo-invoke; and builds an author's project that adds ozo's source tree as
# a subproject (add_subdirectory, FetchContent), whose ctest must run only
# the author's tests.
# Usage: packaging_test.sh SOURCE_DIR BUILD_DIR CXX BUILD_TYPE SANITIZE STATIC [TOOLCHAIN_FILE]
set -euo pipefail

source_dir=$1 build_dir=$2 cxx=$3 build_type=${4:-RelWithDebInfo}
sanitize=$5 static=$6 toolchain=${7:-}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
invoke=$prefix/bin/ozo-invoke

fail() { echo "FAIL: $*" >&2; exit 1; }

# The consumers must be built the way the installed archives were.
cxx_flags="" link_flags=""
if [[ $sanitize == ON ]]; then
  cxx_flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
  link_flags="-fsanitize=address,undefined"
fi
# Configures an outside project: configure SOURCE BUILD [cmake args...]
configure() {
  local source=$1 build=$2
  shift 2
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
    -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags" "$@" >/dev/null
}

echo "== install"
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
internal=$(find "$prefix" -path '*/internal*')
[[ -z $internal ]] || fail "internal files installed: $internal"
for f in include/ozo/ozo.h include/ozo/register.h include/ozo/testing.h \
    lib/libozo.a lib/libozo_testing.a lib/libozo_main.a \
    lib/cmake/ozo/ozoConfig.cmake lib/cmake/ozo/ozoConfigVersion.cmake \
    lib/pkgconfig/ozo.pc lib/pkgconfig/ozo-testing.pc; do
  [[ -f $prefix/$f ]] || fail "missing $f"
done
[[ -x $invoke ]] || fail "ozo-invoke is not installed in bin/"
# grep reads the whole text: with -q it could leave early and the writer die of SIGPIPE.
"$invoke" --help | grep '^usage: ozo-invoke' >/dev/null || fail "the installed ozo-invoke does not run"
(cd "$prefix" && find . -type f | sort)

echo "== every public header compiles on its own"
for header in "$prefix"/include/ozo/*.h; do
  echo "#include <ozo/$(basename "$header")>" |
    "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
    fail "$(basename "$header") is not self-contained"
done

echo "== json_sum with find_package"
json_sum=$source_dir/examples/json_sum
configure "$json_sum" "$work/json_sum" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE="$build_type" -DOZO_STATIC_EXECUTABLES="$static"
cmake --build "$work/json_sum"
ctest --test-dir "$work/json_sum" --output-on-failure

echo "== json_sum and its test with pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pkg_libs=(--libs) static_flag=""
[[ $static == ON ]] && pkg_libs=(--static --libs) static_flag=-static
# shellcheck disable=SC2046,SC2086
"$cxx" $cxx_flags -o "$work/json_sum_pc" "$json_sum/json_sum.cc" "$json_sum/main.cc" \
  $(pkg-config --cflags ozo) $link_flags $(pkg-config "${pkg_libs[@]}" ozo) $static_flag
# shellcheck disable=SC2046,SC2086
"$cxx" $cxx_flags -o "$work/json_sum_test_pc" "$json_sum/json_sum.cc" "$json_sum/json_sum_test.cc" \
  $(pkg-config --cflags ozo-testing) $link_flags $(pkg-config "${pkg_libs[@]}" ozo-testing) \
  -lgtest_main -lgtest -pthread $static_flag
"$work/json_sum_test_pc" --gtest_brief=1 || fail "json_sum's test built with pkg-config failed"

echo "== json_sum run as the host would"
request='{"RequestID":"1","EventObject":"{\"numbers\":[1,2,3]}"}'
want='{"RequestID":"1","Success":true,"result":"{\"sum\":6,\"count\":3}"}'
for binary in "$work/json_sum/json_sum" "$work/json_sum_pc"; do
  got=$(printf '%s\n' "$request" |
    YAL_OZO_INVOKE_PIPE=0 YAL_OZO_RESPONSE_PIPE=3 YAL_USER_FUNCTION_HANDLER=json_sum \
      "$binary" 3>&1 1>/dev/null 2>/dev/null)
  [[ $got == "$want" ]] || fail "$binary answered: $got"
  echo "$binary: $got"
done
got=$("$invoke" --handler json_sum --event '{"numbers":[1,2,3]}' "$work/json_sum/json_sum")
[[ $got == '{"sum":6,"count":3}' ]] || fail "ozo-invoke printed: $got"

# Moves ARCHIVE to a directory of its own, unpacks it with CMake's tools
# into the fresh directory DIR and checks what is there: the executable at
# the root; fully static, or every library it loads beside it (glibc's
# own excepted): unpack ARCHIVE DIR NAME
unpack() {
  local archive=$1 dir=$2 name=$3
  mkdir -p "$dir"
  (cd "$dir" && cmake -E tar xf "$archive")
  [[ -x $dir/$name ]] || fail "$name is not an executable at the root of $(basename "$archive")"
  local libraries
  libraries=$(ldd "$dir/$name" 2>&1 || true)
  if [[ $libraries == *"not a dynamic executable"* ]]; then
    echo "$name: fully static, $(wc -c <"$dir/$name") bytes"
    return
  fi
  # Every library resolved outside DIR must be the C library's own.
  local outside
  outside=$(awk -v dir="$dir/" '$2 == "=>" && index($3, dir) != 1 { print $1 }' <<<"$libraries" |
    grep -vE '^(libc|libm|libpthread|libdl|librt|libresolv|libutil|libmvec)\.so' || true)
  [[ -z $outside ]] || fail "$name loads from outside its directory: $outside"
  [[ $libraries != *"not found"* ]] || fail "$name lacks libraries: $libraries"
  echo "$name: $(ls "$dir" | tr '\n' ' ')"
}

echo "== json_invoice: ozo_add_function, its tests, and its package run where it was unpacked"
configure "$source_dir/examples/json_invoice" "$work/json_invoice" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE="$build_type"
cmake --build "$work/json_invoice"
ctest --test-dir "$work/json_invoice" --output-on-failure
mkdir "$work/upload"
mv "$work/json_invoice/json_invoice.zip" "$work/upload/"
rm -rf "$work/json_invoice"
unpack "$work/upload/json_invoice.zip" "$work/deployed/json_invoice" json_invoice
(
  cd "$work"  # anywhere but the code root
  root=$work/deployed/json_invoice
  got=$("$invoke" --quiet --handler invoice --code-root "$root" \
    --event '{"customer":"Ada","items":[{"sku":"tea","quantity":2,"unitCents":350}],"discountPercent":10}' \
    "$root/json_invoice")
  want='{"customer":"Ada","lines":1,"subtotalCents":700,"discountCents":70,"totalCents":630}'
  [[ $got == "$want" ]] || fail "the unpacked json_invoice printed: $got"
  echo "json_invoice: $got"
  status=0
  got=$("$invoke" --json --request-id 2 --handler invoice --code-root "$root" \
    --event '{"customer":"Ada","items":[{"sku":"tea","quantity":"2","unitCents":350}]}' \
    "$root/json_invoice" 2>/dev/null) || status=$?
  want='{"RequestID":"2","Success":false,"error":"bad event: (/items/0/quantity) must be an integer, but is string"}'
  [[ $status == 1 && $got == "$want" ]] || fail "a bad event gave status $status and: $got"
  echo "json_invoice, bad event: $got"
)

echo "== http_items: an HTTP-shaped function and its OCI images from the installed package"
configure "$source_dir/examples/http_items" "$work/http_items" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE="$build_type"
cmake --build "$work/http_items"
ctest --test-dir "$work/http_items" --output-on-failure
for image in http_items_image http_items_events; do
  [[ -s $work/http_items/$image.oci.tar ]] || fail "ozo_add_container built no $image.oci.tar"
done
if command -v skopeo >/dev/null; then
  config=$(skopeo inspect --config "oci-archive:$work/http_items/http_items_image.oci.tar")
  [[ $config == *'"dev.ozo.version": "'"$("$invoke" --version | cut -d' ' -f2)"'"'* ]] ||
    fail "the image is not labelled with ozo's version: $config"
  [[ $config == *'"/ozo/ozo-invoke",'*'"--http-events",'*'"/ozo/http_items"'* ]] ||
    fail "the image's entrypoint is not the installed ozo-invoke serving http_items: $config"
fi

# The guide's project (docs/examples), built as the guide shows it.
echo "== the guide's project against the installed package"
configure "$source_dir/docs/examples" "$work/guide" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE="$build_type"
cmake --build "$work/guide"
ctest --test-dir "$work/guide" --output-on-failure
# Its package's stack dumps name files and lines, unpacked elsewhere too.
unpack "$work/guide/greeter.zip" "$work/deployed/greeter" greeter
status=0
err=$("$invoke" --handler session --memory 32 --event x --code-root "$work/deployed/greeter" \
  "$work/deployed/greeter/greeter" 2>&1 >/dev/null) || status=$?
[[ $status == 1 && $err == *"stack trace"*"session.cc:"* ]] ||
  fail "the unpacked greeter's dump (status $status) lacks session.cc's line: $err"

# An author's project with ozo's source tree inside it. Its ctest must list
# exactly its own tests, and none of ozo's settings may reach its targets.
echo "== ozo as a subproject"
author=$work/author
mkdir -p "$author"
cp "$source_dir"/docs/examples/{greeting.cc,session.cc,greeting_test.cc} "$author/"
cat >"$author/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(author LANGUAGES CXX)
if(VIA STREQUAL "add_subdirectory")
  add_subdirectory("$source_dir" ozo EXCLUDE_FROM_ALL)
else()
  include(FetchContent)
  FetchContent_Declare(ozo SOURCE_DIR "$source_dir")
  FetchContent_MakeAvailable(ozo)
endif()
# Finds the subproject, as the guide's project would.
find_package(ozo 0.1 CONFIG REQUIRED)
enable_testing()
add_library(handlers OBJECT greeting.cc session.cc)
target_link_libraries(handlers PUBLIC ozo::ozo)
# No main of their own: ozo's is linked in.
ozo_add_function(greeter LIBRARIES handlers)
ozo_add_function(greeter_dynamic LIBRARIES handlers DYNAMIC)
# The same handlers in a static library, linked whole and without SOURCES,
# and linked as a plain library, which loses them (and is warned about).
add_library(handler_archive STATIC greeting.cc session.cc)
target_link_libraries(handler_archive PUBLIC ozo::ozo)
ozo_add_function(greeter_archive HANDLER_LIBRARIES handler_archive)
ozo_add_function(greeter_dropped LIBRARIES handler_archive)
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(author_test greeting_test.cc)
target_link_libraries(author_test PRIVATE handlers ozo::testing GTest::gtest_main)
gtest_discover_tests(author_test)
add_test(NAME greeter_greets COMMAND ozo::invoke --handler greet --event Ada \$<TARGET_FILE:greeter>)
set_tests_properties(greeter_greets PROPERTIES PASS_REGULAR_EXPRESSION "Hello, Ada!")
EOF
want_tests=$(printf '%s\n' Greet.GreetsByNameAndRefusesAnEmptyEvent WhoAmI.NamesTheCallerFromTheCredential \
  Session.KeepsACopyOfThePreviousRequestId Session.AnExceptionAnswersWithAStackDumpWithoutItsMessage \
  ResponseLine.IsTheLineTheHostReads greeter_greets | sort)
for via in add_subdirectory FetchContent; do
  echo "-- $via"
  build=$work/author-$via
  configure "$author" "$build" -DVIA="$via" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    2>"$work/configure-$via.err" || { cat "$work/configure-$via.err"; fail "$via: configuring failed"; }
  warning=$(tr -s ' \n' ' ' <"$work/configure-$via.err")
  [[ $warning == *"ozo_add_function(greeter_dropped): LIBRARIES names the STATIC library handler_archive"* ]] ||
    fail "$via: no warning for a STATIC library in LIBRARIES: $warning"
  [[ $warning != *"ozo_add_function(greeter):"* && $warning != *"(greeter_archive):"* ]] ||
    fail "$via: a warning for a function whose handlers are kept: $warning"
  cmake --build "$build"
  tests=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p' | sort)
  [[ $tests == "$want_tests" ]] || fail "$via: the author's ctest lists: $tests"
  ctest --test-dir "$build" --output-on-failure
  grep -q '^CMAKE_BUILD_TYPE:STRING=$' "$build/CMakeCache.txt" || fail "$via: ozo set the build type"
  # Not even ozo's own targets: warnings are the top-level project's call.
  if grep '"command"' "$build/compile_commands.json" | grep -E -- '-Wpedantic|-Wextra'; then
    fail "$via: ozo's warning flags were used"
  fi
  # No build type here: the handlers' files and lines come from the debug
  # information ozo_add_function gives the libraries of the project.
  for name in greeter greeter_dynamic greeter_archive; do
    unpack "$build/$name.zip" "$work/deployed-$via/$name" "$name"
    root=$work/deployed-$via/$name
    got=$("$invoke" --quiet --handler greet --event Ada --code-root "$root" "$root/$name")
    [[ $got == "Hello, Ada!" ]] || fail "$via: the unpacked $name printed: $got"
    status=0
    err=$("$invoke" --handler session --memory 32 --event x --code-root "$root" "$root/$name" 2>&1 >/dev/null) ||
      status=$?
    [[ $status == 1 && $err == *"stack trace"*"session.cc:"* ]] ||
      fail "$via: the unpacked $name's dump (status $status) lacks session.cc's line: $err"
  done
  status=0
  err=$("$invoke" --handler greet --event Ada "$build/greeter_dropped" 2>&1 >/dev/null) || status=$?
  [[ $status == 1 && $err == *"no handler is registered at all"*"HANDLER_LIBRARIES"* ]] ||
    fail "$via: greeter_dropped (status $status) gives no hint at the static library: $err"
done
echo "packaging works"
