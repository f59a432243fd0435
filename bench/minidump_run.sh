#!/usr/bin/env bash
# Opens an lldb-14 minidump of a 64-thread program as a process through the
# core target, reads every thread's registers and unwinds every thread, beside
# `lldb-14 -c DUMP -b -o 'thread backtrace all'` on the same dump. Prints
# the median wall time and peak RSS of each and the ratios (ours / lldb).
# RUNS=N sets the repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 7 OFF
cat >"$work/t.c" <<'C'
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
static pthread_barrier_t started;
__attribute__((noinline)) static void leaf(int depth) {
	if (depth > 0) { leaf(depth - 1); return; }
	pthread_barrier_wait(&started);
	for (;;) pause();
}
static void *worker(void *a) { leaf((int)(long)a % 8); return 0; }
int main(void) {
	pthread_t t[63];
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, 65536);
	pthread_barrier_init(&started, 0, 64);
	for (long i = 0; i < 63; i++) pthread_create(&t[i], &attr, worker, (void *)i);
	pthread_barrier_wait(&started);
	usleep(100000);
	printf("ready\n");
	fflush(stdout);
	for (;;) pause();
}
C
gcc -O0 -g -fno-omit-frame-pointer -pthread -o "$work/threads64" "$work/t.c"
mkfifo "$work/ready"
"$work/threads64" >"$work/ready" &
pid=$!
bench_pids+=("$pid")
read -r -t 20 _ <"$work/ready"
timeout 120 lldb-14 --no-lldbinit -b -p "$pid" \
  -o "process save-core --plugin-name=minidump --style=stack $work/threads64.dmp" -o 'process detach' >/dev/null 2>&1 ||
  { echo "bench: lldb-14 could not write the minidump" >&2; exit 1; }
kill -9 "$pid"; wait "$pid" 2>/dev/null || true
"$dir/bench/minidump_threads" "$work/threads64.dmp" "$work/threads64"
read -r ot orss < <(measure "$dir/bench/minidump_threads" "$work/threads64.dmp" "$work/threads64")
read -r lt lrss < <(measure lldb-14 --no-lldbinit -c "$work/threads64.dmp" -b -o 'thread backtrace all')
size=$(du -h --apparent-size "$work/threads64.dmp" | cut -f1)
printf '%-14s %9s %17s %17s %6s %6s\n' dump "file size" "ours" "lldb-14" "t" "rss"
awk -v s="$size" -v ot="$ot" -v or="$orss" -v lt="$lt" -v lr="$lrss" 'BEGIN {
  printf "%-14s %9s %7.2fms %6dKiB %7.2fms %6dKiB %6.3f %6.3f\n", "threads64", s, ot / 1000, or, lt / 1000, lr,
    ot / lt, or / lr }'
