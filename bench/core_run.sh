#!/usr/bin/env bash
# Opens a gcore core of a 64-thread program as a process and reads every
# thread's registers, beside eu-readelf -n and gdb -batch -ex 'info threads'
# on the same core. Prints the median wall time and peak RSS of each and
# core_open's ratios to the others (t/eu, t/gdb: wall time; rss/eu,
# rss/gdb: peak RSS). RUNS=N sets the repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 11 OFF
cat >"$work/t.c" <<'C'
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
static void *sleeper(void *arg) { (void)arg; for (;;) pause(); return 0; }
int main(int argc, char **argv)
{
	pthread_t t;
	for (int i = 0; i < 63; i++)
		pthread_create(&t, 0, sleeper, 0);
	FILE *f = fopen(argv[1], "w");
	if (f) { fputs("ready", f); fclose(f); }
	for (;;) pause();
}
C
gcc -O1 -g -pthread -o "$work/threads64" "$work/t.c"
core=$work/core
gcore_ready "$work/threads64" "$core"
"$dir/bench/core_open" "$core" "$work/threads64" >/dev/null
size=$(du -h --apparent-size "$core" | cut -f1)
read -r vt vr < <(measure "$dir/bench/core_open" "$core" "$work/threads64")
read -r et er < <(measure eu-readelf -n "$core")
read -r gt gr < <(measure gdb -nx -batch -ex 'info threads' "$work/threads64" "$core")
printf '%-14s %9s %17s %17s %17s %6s %6s %6s %6s\n' core "file size" "core_open" "eu-readelf -n" \
  "gdb info threads" "t/eu" "t/gdb" "rss/eu" "rss/gdb"
awk -v s="$size" -v vt="$vt" -v vr="$vr" -v et="$et" -v er="$er" -v gt="$gt" -v gr="$gr" 'BEGIN {
  printf "%-14s %9s %7.2fms %6dKiB %7.2fms %6dKiB %7.2fms %6dKiB %6.2f %6.2f %6.2f %6.2f\n", "gcore-64thr", s,
    vt / 1000, vr, et / 1000, er, gt / 1000, gr, vt / et, vt / gt, vr / er, vr / gr }'
