#!/usr/bin/env bash
# Time and peak memory to resolve every 16th address of .text of a large
# -g binary (default: this project's line-table oracle test, built with -g)
# to function, file and line, against addr2line -f, eu-addr2line -f and
# llvm-symbolizer-14, each given the same address list in one batch on
# standard input, output to /dev/null. Prints the median wall time and
# peak RSS of each, libvx's ratios to them, and how many answers agree
# with addr2line's. RUNS=N sets repetitions; a file given as the argument
# is used instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 7 ON
file=${1:-$(bench_g_target lvm_oracle_test)}

text_addresses "$file" "$work/pcs"

measure_input=$work/pcs
echo "file: $file ($(du -h --apparent-size "$file" | cut -f1)); $n addresses"
read -r vt vr < <(measure "$dir/bench/lines_resolve" "$file")
read -r bt br < <(measure addr2line -f -e "$file")
read -r et er < <(measure eu-addr2line -f -e "$file")
read -r lt lr < <(measure llvm-symbolizer-14 --no-inlines "--obj=$file")
awk -v vt="$vt" -v vr="$vr" -v bt="$bt" -v br="$br" -v et="$et" -v er="$er" -v lt="$lt" -v lr="$lr" 'BEGIN {
  printf "%-32s %10s %10s %8s %8s\n", "tool", "wall", "peak RSS", "t ratio", "RSS ratio"
  printf "%-32s %8.1fms %7dKiB\n", "lines_resolve (libvx)", vt / 1000, vr
  printf "%-32s %8.1fms %7dKiB %8.2f %8.2f\n", "addr2line -f", bt / 1000, br, vt / bt, vr / br
  printf "%-32s %8.1fms %7dKiB %8.2f %8.2f\n", "eu-addr2line -f", et / 1000, er, vt / et, vr / er
  printf "%-32s %8.1fms %7dKiB %8.2f %8.2f\n", "llvm-symbolizer-14 --no-inlines", lt / 1000, lr, vt / lt, vr / lr }'
echo "(wall time: median of $runs runs, including process start; RSS: peak of the runs; ratios libvx/tool)"

# Agreement of file:line (base names) with addr2line where it names a line.
# Where several rows share an address (inlined code, optimised builds) the
# table's sorted order picks one of them and addr2line the last, so those
# answers may differ by design.
"$dir/bench/lines_resolve" "$file" <"$work/pcs" | sed -n '2~2p' | sed 's|.*/||; s| (discriminator.*||' >"$work/ours"
addr2line -e "$file" <"$work/pcs" | sed 's|.*/||; s| (discriminator.*||' >"$work/theirs"
paste -d' ' "$work/ours" "$work/theirs" | awk '$2 ~ /:[0-9]+$/ { n++; if ($1 == $2) same++ }
  END { printf "file:line equal to addr2line at %d of the %d addresses it has a line for\n", same, n }'
