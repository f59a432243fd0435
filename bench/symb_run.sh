#!/usr/bin/env bash
# Time and peak memory to resolve every 16th address of .text of a large
# -g binary (default: this project's line-table oracle test, built with -g)
# to function and line: libsymb on a SYMB file made from it (by the tests'
# converter, not timed) against addr2line -f and llvm-symbolizer-14 on the
# ELF itself, each given the same address list in one batch on standard
# input, output to /dev/null. Prints the median wall time and peak RSS of
# each, libsymb's ratios to them, and how many file:line answers agree
# with addr2line's. RUNS=N sets repetitions; a file given as the argument
# is used instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 7 ON
file=${1:-$(bench_g_target lvm_oracle_test)}

"$dir/bench/symb_make" "$file" "$work/file.symb"
read -r addr size < <(readelf -SW "$file" | awk '$2 == ".text" { print $4, $6 }')
python3 -c "
a, s = int('$addr', 16), int('$size', 16)
print('\n'.join(hex(x) for x in range(a, a + s, 16)))" >"$work/pcs"
n=$(wc -l <"$work/pcs")

measure_input=$work/pcs
echo "file: $file ($(du -h --apparent-size "$file" | cut -f1)), SYMB $(du -h --apparent-size "$work/file.symb" | cut -f1); $n addresses"
read -r st sr < <(measure "$dir/bench/symb_resolve" "$work/file.symb")
read -r bt br < <(measure addr2line -f -e "$file")
read -r lt lr < <(measure llvm-symbolizer-14 --no-inlines "--obj=$file")
awk -v st="$st" -v sr="$sr" -v bt="$bt" -v br="$br" -v lt="$lt" -v lr="$lr" 'BEGIN {
  printf "%-32s %10s %10s %8s %8s\n", "tool", "wall", "peak RSS", "t ratio", "RSS ratio"
  printf "%-32s %8.1fms %7dKiB\n", "symb_resolve (libsymb)", st / 1000, sr
  printf "%-32s %8.1fms %7dKiB %8.2f %8.2f\n", "addr2line -f", bt / 1000, br, st / bt, sr / br
  printf "%-32s %8.1fms %7dKiB %8.2f %8.2f\n", "llvm-symbolizer-14 --no-inlines", lt / 1000, lr, st / lt, sr / lr }'
echo "(wall time: median of $runs runs, including process start; RSS: peak of the runs; ratios libsymb/tool)"

"$dir/bench/symb_resolve" "$work/file.symb" <"$work/pcs" | sed -n '2~2p' | sed 's|.*/||' >"$work/ours"
addr2line -e "$file" <"$work/pcs" | sed 's|.*/||; s| (discriminator.*||' >"$work/theirs"
paste -d' ' "$work/ours" "$work/theirs" | awk '$2 ~ /:[0-9]+$/ { n++; if ($1 == $2) same++ }
  END { printf "file:line equal to addr2line at %d of the %d addresses it has a line for\n", same, n }'
