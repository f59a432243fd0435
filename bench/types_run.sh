#!/usr/bin/env bash
# Time and peak memory to build every named type of a large C++ -g shared
# object (default: googletest and googlemock as one shared object, built
# from /usr/src/googletest), against llvm-dwarfdump-14 --debug-info on the
# same file, output to /dev/null. Also shows dwarf_load (every unit and
# DIE loaded, no types) to separate the type builder's share. RUNS=N sets
# repetitions; a file given as the argument is used instead.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 5 OFF
file=${1:-}
if [[ -z $file ]]; then
  src=/usr/src/googletest
  file=$dir/bench/libgtest_gmock.so
  if [[ ! -f $file ]]; then
    g++ -g -O0 -fPIC -shared -std=c++17 -w \
      -I"$src/googletest/include" -I"$src/googletest" -I"$src/googlemock/include" -I"$src/googlemock" \
      "$src/googletest/src/gtest-all.cc" "$src/googlemock/src/gmock-all.cc" -o "$file" -lpthread
  fi
fi

echo "file: $file ($(du -h --apparent-size "$file" | cut -f1)); $("$dir/bench/types_build" "$file")"
read -r tt tr < <(measure "$dir/bench/types_build" "$file")
read -r dt dr < <(measure "$dir/bench/dwarf_load" "$file")
read -r lt lr < <(measure llvm-dwarfdump-14 --debug-info "$file")
awk -v tt="$tt" -v tr="$tr" -v dt="$dt" -v dr="$dr" -v lt="$lt" -v lr="$lr" 'BEGIN {
  printf "%-32s %10s %10s\n", "tool", "wall", "peak RSS"
  printf "%-32s %8.1fms %7dKiB\n", "types_build (libvx)", tt / 1000, tr
  printf "%-32s %8.1fms %7dKiB\n", "dwarf_load (libvx, no types)", dt / 1000, dr
  printf "%-32s %8.1fms %7dKiB\n", "llvm-dwarfdump-14 --debug-info", lt / 1000, lr
  printf "ratios types_build/llvm: time %.2f, RSS %.2f\n", tt / lt, tr / lr }'
echo "(wall time: median of $runs runs, including process start; RSS: peak of the runs)"
