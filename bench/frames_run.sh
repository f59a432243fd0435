#!/usr/bin/env bash
# Unwinds every thread of gcore cores into frames with vx_thread_unwind,
# beside eu-stack --core and gdb -batch -ex 'thread apply all bt' on the same
# cores: a program with 64 threads 50 frames deep and one with 256 threads.
# thread_unwind alone is compared with eu-stack -q (no names); thread_unwind
# -n (a symbol name per frame) with eu-stack and gdb, which name frames.
# Prints the median wall time and peak RSS of each and the ratios (t/x: wall
# time, rss/x: peak RSS). RUNS=N sets the repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 11 OFF
cat >"$work/t.c" <<'C'
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
static pthread_barrier_t barrier;
__attribute__((noinline)) int deep(int n)
{
	if (n <= 1) {
		pthread_barrier_wait(&barrier);
		for (;;)
			pause();
	}
	return deep(n - 1) + n; /* not a tail call: every level keeps a frame */
}
static void *worker(void *arg) { return (void *)(long)deep((int)(long)arg); }
int main(int argc, char **argv)
{
	(void)argc;
	pthread_barrier_init(&barrier, 0, THREADS + 1);
	pthread_t t;
	for (int i = 0; i < THREADS; i++)
		pthread_create(&t, 0, worker, (void *)(long)DEPTH);
	pthread_barrier_wait(&barrier);
	FILE *f = fopen(argv[1], "w");
	if (f) { fputs("ready", f); fclose(f); }
	for (;;)
		pause();
}
C
# make_core NAME THREADS DEPTH: a program whose threads sit DEPTH - 1 calls
# deep inside worker, and its gcore core $work/NAME.core.
make_core() {
  gcc -O1 -g -pthread -DTHREADS="$2" -DDEPTH="$3" -o "$work/$1" "$work/t.c"
  gcore_ready "$work/$1" "$work/$1.core"
}
make_core t64x50 64 50
make_core t256 256 3
printf '%-8s %-28s %18s %18s %18s %6s %6s %7s %7s\n' core "" "thread_unwind" "eu-stack" "gdb bt" \
  "t/eu" "t/gdb" "rss/eu" "rss/gdb"
for name in t64x50 t256; do
  exe=$work/$name core=$work/$name.core
  echo "$name: $("$dir/bench/thread_unwind" -n "$core" "$exe"), eu-stack $(eu-stack -q --core="$core" -e "$exe" 2>/dev/null | grep -c '^#') frames"
  read -r vt vr < <(measure "$dir/bench/thread_unwind" "$core" "$exe")
  read -r nt nr < <(measure "$dir/bench/thread_unwind" -n "$core" "$exe")
  read -r eqt eqr < <(measure eu-stack -q --core="$core" -e "$exe")
  read -r et er < <(measure eu-stack --core="$core" -e "$exe")
  read -r gt gr < <(measure gdb -nx -batch -ex 'thread apply all bt' "$exe" "$core")
  awk -v c="$name" -v vt="$vt" -v vr="$vr" -v nt="$nt" -v nr="$nr" -v eqt="$eqt" -v eqr="$eqr" -v et="$et" \
    -v er="$er" -v gt="$gt" -v gr="$gr" 'BEGIN {
    printf "%-8s %-28s %8.2fms %6dKiB %8.2fms %6dKiB %18s %6.2f %6s %7.2f %7s\n", c, "unwind (eu-stack -q)",
      vt / 1000, vr, eqt / 1000, eqr, "", vt / eqt, "", vr / eqr, ""
    printf "%-8s %-28s %8.2fms %6dKiB %8.2fms %6dKiB %8.2fms %6dKiB %6.2f %6.2f %7.2f %7.2f\n", c,
      "unwind + names (-n)", nt / 1000, nr, et / 1000, er, gt / 1000, gr, nt / et, nt / gt, nr / er, nr / gr }'
done
echo "(wall time: median of $runs runs, including process start; RSS: peak of the runs)"
