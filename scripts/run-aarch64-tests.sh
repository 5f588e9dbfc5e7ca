#!/usr/bin/env bash
# Cross-builds for aarch64 (cmake/aarch64-linux-gnu.cmake) and runs every
# test under qemu-user: CTest starts each test through the emulator, and
# binfmt_misc hands the processes the tests spawn (the functions, the
# invoker) to it too, argv[0] preserved. Needs scripts/install-deps.sh
# --aarch64, and root (or sudo) once to register the binfmt handler.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
fi
if [ ! -e "$binfmt/qemu-aarch64" ] && [ ! -e "$binfmt/ozo-aarch64" ]; then
  # aarch64 ELF executables, as Debian's qemu-user-binfmt matches them; P
  # keeps argv[0] as the spawner set it.
  magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
  mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  printf ':ozo-aarch64:M::%s:%s:%s:P' "$magic" "$mask" "$(command -v qemu-aarch64)" |
    $sudo tee "$binfmt/register" >/dev/null
fi

echo "== aarch64 cross build (GCC 12), tests under qemu-user"
cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" >/dev/null
cmake --build build-aarch64 -j "$jobs"
ctest --test-dir build-aarch64 --output-on-failure -j "$jobs"
