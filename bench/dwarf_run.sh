#!/usr/bin/env bash
# Time and peak memory to load every unit and DIE of a large -g binary
# (default: this project's DWARF test program, built with -g), against
# llvm-dwarfdump-14 --debug-info and eu-readelf --debug-dump=info on the
# same file, output to /dev/null. Prints the median wall time and peak RSS
# of each and dwarf_load's ratios to the others. RUNS=N sets repetitions;
# a file given as the argument is used instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 7 ON
file=${1:-$(bench_g_target dwarf_oracle_test)}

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
