#!/usr/bin/env bash
# Unwinds and fully resolves (symbol, line, inline frames, locals with their
# values) every thread of a gcore core of a 64-thread C++ program, beside
# gdb -batch -ex 'thread apply all bt full' on the same core. Prints the
# median wall time and peak RSS of both and their ratios. RUNS=N sets the
# repetitions.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 7 OFF
cat >"$work/t.cc" <<'CC'
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
static pthread_barrier_t barrier;
volatile int sink;
namespace shapes {
struct Box {
	int w, h;
	long area(int scale);
	inline __attribute__((always_inline)) long scaled(int f) { long t = long(w) * h * f; return t + sink; }
};
__attribute__((noinline)) void park(long v)
{
	sink = int(v);
	pthread_barrier_wait(&barrier);
	while (sink != -1)
		pause();
}
long Box::area(int scale)
{
	long a = scaled(scale);
	park(a);
	return a;
}
} // namespace shapes
__attribute__((noinline)) long level(int n, shapes::Box &b)
{
	int local = n * 3;
	double ratio = n / 2.0;
	if (n <= 1)
		return b.area(local);
	return level(n - 1, b) + local + long(ratio);
}
static void *worker(void *arg)
{
	shapes::Box b{int((long)arg), 2};
	return (void *)level(20, b);
}
int main(int argc, char **argv)
{
	(void)argc;
	pthread_barrier_init(&barrier, 0, 65);
	pthread_t t;
	for (long i = 0; i < 64; i++)
		pthread_create(&t, 0, worker, (void *)i);
	pthread_barrier_wait(&barrier);
	FILE *f = fopen(argv[1], "w");
	if (f) { fputs("ready", f); fclose(f); }
	for (;;)
		pause();
}
CC
g++ -O1 -g -pthread -o "$work/t64" "$work/t.cc"
"$work/t64" "$work/ready" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 200); do [ -e "$work/ready" ] && break; sleep 0.05; done
gcore -o "$work/t64.gcore" "$pid" >/dev/null 2>&1
kill "$pid"; wait "$pid" 2>/dev/null || true
core=$work/t64.gcore.$pid exe=$work/t64
echo "frame_resolve: $("$dir/bench/frame_resolve" "$core" "$exe")"
read -r vt vr < <(measure "$dir/bench/frame_resolve" "$core" "$exe")
read -r gt gr < <(measure gdb -nx -batch -ex 'thread apply all bt full' "$exe" "$core")
awk -v vt="$vt" -v vr="$vr" -v gt="$gt" -v gr="$gr" 'BEGIN {
  printf "%-14s %10s %10s\n", "", "time", "peak RSS"
  printf "%-14s %8.2fms %7dKiB\n", "frame_resolve", vt / 1000, vr
  printf "%-14s %8.2fms %7dKiB\n", "gdb bt full", gt / 1000, gr
  printf "%-14s %10.3f %10.3f\n", "ratio", vt / gt, vr / gr }'
echo "(wall time: median of $runs runs, including process start; RSS: peak of the runs)"
