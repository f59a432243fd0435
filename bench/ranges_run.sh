#!/usr/bin/env bash
# Time to find the compilation unit of every 16th address of .text of a
# large -g binary through .debug_aranges (default: this project's
# line-table oracle test, built with -g -O2) and the location-list entry
# of every variable of the subprogram there (and, in a third run, the
# evaluation of each entry's expression for a synthetic frame), beside llvm-symbolizer-14
# resolving the same addresses from standard input (which does more: a
# sanity anchor, not a target). Prints the median wall time, the time per
# address and the ratio. RUNS=N sets repetitions; a file given as the
# argument is used instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 7 ON
file=${1:-$(bench_g_target lvm_oracle_test)}

text_addresses "$file" "$work/pcs"

"$dir/bench/unit_lookup" "$file" <"$work/pcs" >"$work/ours" 2>"$work/loop"
"$dir/bench/unit_lookup" "$file" units <"$work/pcs" >/dev/null 2>"$work/units_loop"
"$dir/bench/unit_lookup" "$file" eval <"$work/pcs" >"$work/evals" 2>"$work/eval_loop"
evaluated=$(awk '$1 != "-" { s += $3 } END { print s + 0 }' "$work/evals")
units=$(grep -vc '^-' "$work/ours" || true)
entries=$(awk '$1 != "-" { s += $2 } END { print s + 0 }' "$work/ours")
: >"$work/empty"
measure_input=$work/empty
read -r st _ < <(measure "$dir/bench/unit_lookup" "$file")
measure_input=$work/pcs
echo "file: $file ($(du -h --apparent-size "$file" | cut -f1)); $n addresses, $units in a unit, $entries location entries found, $evaluated evaluated"
read -r ut _ < <(measure "$dir/bench/unit_lookup" "$file" units)
read -r vt _ < <(measure "$dir/bench/unit_lookup" "$file")
read -r et _ < <(measure "$dir/bench/unit_lookup" "$file" eval)
read -r lt _ < <(measure llvm-symbolizer-14 "--obj=$file")
awk -v et="$et" -v ut="$ut" -v vt="$vt" -v st="$st" -v lt="$lt" -v n="$n" 'BEGIN {
  printf "%-40s %10s %14s %8s\n", "tool", "wall", "per address", "ratio"
  printf "%-40s %8.1fms %12.2fus %8.3f\n", "unit_lookup, units only (libvx)", ut / 1000, (ut - st) / n, ut / lt
  printf "%-40s %8.1fms %12.2fus %8.3f\n", "unit_lookup, units loaded + loc lists", vt / 1000, (vt - st) / n, vt / lt
  printf "%-40s %8.1fms %12.2fus %8.3f\n", "unit_lookup, + expressions evaluated", et / 1000, (et - st) / n, et / lt
  printf "%-40s %8.1fms %12.2fus\n", "llvm-symbolizer-14", lt / 1000, lt / n }'
echo "loop alone (one run, no start-up): units only $(cat "$work/units_loop"); units loaded + loc lists $(cat "$work/loop"); + evaluated $(cat "$work/eval_loop")"
echo "(wall time: median of $runs runs, including process start; start-up alone: $((st / 1000))ms;"
echo " per address: libvx less its start-up; ratios libvx/llvm-symbolizer, whose lookups do more)"
