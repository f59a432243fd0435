#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
# VX_SANITIZE=1 runs them in a second build under ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
dir=build
if [[ "${VX_SANITIZE:-0}" == 1 ]]; then
  dir=build-asan
  export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
fi
bash scripts/build.sh "$dir"
cd "$dir"
ctest --output-on-failure -j"$(nproc)" --timeout 600
