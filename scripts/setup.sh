#!/usr/bin/env bash
# Installs, as root on Debian 12, every package the build, the tests, the
# fuzzers and the benchmarks need; does nothing when all are present.
# `setup.sh build` installs only what configuring and building need (the
# demo), so that a fresh machine reaches its first output sooner.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libck-dev libjson-c-dev libxml2-dev zlib1g-dev
  libgtest-dev libgmock-dev
)
if [[ "${1:-}" != build ]]; then
  packages+=(
    libbenchmark-dev
    clang-14 libclang-rt-14-dev llvm-14 lldb-14 lld-14
    binutils elfutils gdb dwz libxml2-utils python3 time golang-go
    libc6-dbg
    gcc-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user gdb-multiarch
    gfortran
    fuse3 libfuse3-dev libcap2-bin
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
