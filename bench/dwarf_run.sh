#!/usr/bin/env bash
# Time and peak memory to load every unit and DIE of a large -g binary
# (default: this project's DWARF test program, built with -g), against
# llvm-dwarfdump-14 --debug-info and eu-readelf --debug-dump=info on the
# same file, output to /dev/null. Prints the median wall time and peak RSS
# of each and dwarf_load's ratios to the others. RUNS=N sets repetitions;
# a file given as the argument is used instead.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-7}
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BENCH=ON -DVX_TESTS=ON >/dev/null
cmake --build "$dir" -j"$(nproc)" >/dev/null
file=${1:-}
if [[ -z "$file" ]]; then
  # The tests in a Release build carry no DWARF: build one with -g.
  cmake -S . -B build-bench-g -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_TESTS=ON >/dev/null
  cmake --build build-bench-g -j"$(nproc)" --target dwarf_oracle_test >/dev/null
  file=build-bench-g/components/libvx/dwarf_oracle_test
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {
  local times=() rss=0 t0 t1 r
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/rss" "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
    r=$(tail -1 "$work/rss")
    (( r > rss )) && rss=$r
  done
  echo "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p") $rss"
}

echo "file: $file ($(du -h --apparent-size "$file" | cut -f1)); $("$dir/bench/dwarf_load" "$file")"
read -r vt vr < <(measure "$dir/bench/dwarf_load" "$file")
read -r lt lr < <(measure llvm-dwarfdump-14 --debug-info "$file")
read -r et er < <(measure eu-readelf --debug-dump=info "$file")
awk -v vt="$vt" -v vr="$vr" -v lt="$lt" -v lr="$lr" -v et="$et" -v er="$er" 'BEGIN {
  printf "%-32s %10s %10s\n", "tool", "wall", "peak RSS"
  printf "%-32s %8.1fms %7dKiB\n", "dwarf_load (libvx)", vt / 1000, vr
  printf "%-32s %8.1fms %7dKiB\n", "llvm-dwarfdump-14 --debug-info", lt / 1000, lr
  printf "%-32s %8.1fms %7dKiB\n", "eu-readelf --debug-dump=info", et / 1000, er
  printf "ratios libvx/llvm: time %.2f, RSS %.2f; libvx/eu-readelf: time %.2f, RSS %.2f\n",
    vt / lt, vr / lr, vt / et, vr / er }'
echo "(wall time: median of $runs runs, including process start; RSS: peak of the runs)"
