#!/usr/bin/env bash
# Configures and builds into the directory given (default: build): every
# target, or only the targets named after the directory.
# VX_SANITIZE=1 builds with AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
targets=()
(($#)) && targets=(--target "$@")
opts=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
[[ "${VX_SANITIZE:-0}" == 1 ]] && opts+=(-DVX_SANITIZE=ON)
cmake -S . -B "$dir" "${opts[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
