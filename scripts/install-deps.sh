#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# --aarch64 also installs the aarch64 cross build's: Debian's GCC cross
# compiler, the arm64 libraries from multiarch, and qemu-user to run them.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libdw-dev libsimdjson-dev
  libbz2-dev libzstd-dev
  nlohmann-json3-dev
  strace
  libcurl4-openssl-dev curl wrk
  skopeo umoci python3-yaml
)
aarch64=0
if [ "${1:-}" = "--aarch64" ]; then
  aarch64=1
  packages+=(
    g++-aarch64-linux-gnu qemu-user
    libstdc++6:arm64 libgtest-dev:arm64 libgmock-dev:arm64
    libdw-dev:arm64 libelf-dev:arm64 zlib1g-dev:arm64 liblzma-dev:arm64
    libbz2-dev:arm64 libzstd-dev:arm64 libcurl4-openssl-dev:arm64
  )
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
if ((aarch64)) && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
