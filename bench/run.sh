#!/usr/bin/env bash
# Compares ketrasift with eu-readelf -n and readelf -n on the same cores:
# a small core written by gcore, synthetic cores of 10,000 notes whose
# memory segment is 1 MiB or 4 GiB (sparse), and USER_INFO cores of each
# encoding. eu-readelf and readelf only list a USER_INFO note; ketrasift
# decodes it. Prints the median wall time
# and the peak RSS of each tool, and ketrasift's ratios to the others
# (t/eu, t/re: wall time; rss/eu, rss/re: peak RSS), then ketrasift's time
# and peak RSS per decoded pair.
# Then runs the in-process benchmark. RUNS=N sets the repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 11 OFF
ks=$dir/components/ketrasift/ketrasift
printf '#include <unistd.h>\nint main(void) { pause(); return 0; }\n' >"$work/s.c"
gcc -O0 -o "$work/sleeper" "$work/s.c"
"$work/sleeper" &
pid=$!
bench_pids+=("$pid")
sleep 0.2
gcore -o "$work/gcore" "$pid" >/dev/null 2>&1
kill "$pid"; wait "$pid" 2>/dev/null || true
mv "$work/gcore.$pid" "$work/small-gcore"
"$dir/bench/make_core" "$work/notes10k-mem1M" 10000 1
"$dir/bench/make_core" "$work/notes10k-mem4G" 10000 4096
# USER_INFO payloads of each encoding (1 MiB XML, 100,000 records, 100,000
# plain pairs, all three) beside a 4 GiB sparse memory segment.
"$dir/components/ketrasift/make_console_core" --bench "$work/ui" 4096 >/dev/null
for c in "$work"/ui/bench-*.core; do mv "$c" "$work/ui-$(basename "$c" .core | sed 's/^bench-//')"; done

printf '%-16s %9s %17s %17s %17s %6s %6s %6s %6s\n' core "file size" "ketrasift" "eu-readelf -n" "readelf -n" \
  "t/eu" "t/re" "rss/eu" "rss/re"
for core in small-gcore notes10k-mem1M notes10k-mem4G ui-xml ui-encoded ui-plain ui-all; do
  f=$work/$core
  size=$(du -h --apparent-size "$f" | cut -f1)
  read -r kt kr < <(measure "$ks" "$f")
  read -r et er < <(measure eu-readelf -n "$f")
  read -r rt rr < <(measure readelf -n "$f")
  awk -v c="$core" -v s="$size" -v kt="$kt" -v kr="$kr" -v et="$et" -v er="$er" -v rt="$rt" -v rr="$rr" 'BEGIN {
    printf "%-16s %9s %7.2fms %6dKiB %7.2fms %6dKiB %7.2fms %6dKiB %6.2f %6.2f %6.2f %6.2f\n", c, s,
      kt / 1000, kr, et / 1000, er, rt / 1000, rr, kt / et, kt / rt, kr / er, kr / rr }'
done
echo "(wall time: median of $runs runs, including process start; RSS: peak of the runs)"
echo
# ketrasift per USER_INFO pair: time and peak RSS above its run on the small
# core (process start-up and the library), divided by the pairs printed.
read -r base_t base_r < <(measure "$ks" "$work/small-gcore")
printf '%-16s %8s %12s %14s\n' core pairs "ns/pair" "bytes/pair"
for core in ui-xml ui-encoded ui-plain; do
  f=$work/$core
  pairs=$("$ks" "$f" | python3 -c 'import json, sys; print(len(json.load(sys.stdin).get("USER_INFO", [])))')
  read -r kt kr < <(measure "$ks" "$f")
  awk -v c="$core" -v p="$pairs" -v kt="$kt" -v kr="$kr" -v bt="$base_t" -v br="$base_r" 'BEGIN {
    printf "%-16s %8d %12.1f %14.1f\n", c, p, (kt - bt) * 1000 / p, (kr - br) * 1024 / p }'
done
echo
"$dir/bench/elf_bench" --benchmark_min_time=0.2
