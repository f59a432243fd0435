#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and runs each for a fixed time,
# seeded from the corpus directories the tests and generators leave.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
dir=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVX_FUZZ=ON -DVX_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
shopt -s nullglob
ran=0
for target in "$dir"/fuzz/*_fuzz; do
  name=$(basename "$target")
  work=.fuzz-work/$name
  mkdir -p "$work/corpus"
  # Seeds: a script beside the target's source (NAME.seeds.sh) writes real
  # fixtures into the corpus directory given as its argument.
  for seeds in components/*/fuzz/"$name".seeds.sh; do
    BUILD_DIR=$dir bash "$seeds" "$work/corpus"
  done
  echo "fuzzing $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    "$work/corpus" 2>"$work/log" || { tail -50 "$work/log"; exit 1; }
  grep -E 'stat::number_of_executed_units' "$work/log" || true
  ran=$((ran + 1))
done
echo "fuzz targets run: $ran"
# A build that made no target must not pass as a clean run.
((ran > 0)) || { echo "no fuzz target was built" >&2; exit 1; }
