#!/usr/bin/env bash
# Attach and detach of a 64-thread process (stop every thread, read every
# thread's registers) beside gdb -p with `thread apply all bt` and
# eu-stack -p, which also unwind; attach, unwind of every thread and detach
# of 2,000-, 5,000- and 10,000-thread processes beside gdb -p; and the
# needed-library closure of a large program (default /usr/bin/gdb) beside
# ldd. Prints median wall times and libvx's ratios. RUNS=N sets
# repetitions, BIG_RUNS=N those of the 5,000- and 10,000-thread cases
# (default 3: gdb takes seconds on them).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
bench_setup 7 OFF

cat >"$work/threads.c" <<'C'
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>
static void *park(void *a) { (void)a; for (;;) pause(); return 0; }
int main(int argc, char **argv)
{
	pthread_t t;
	pthread_attr_t small;
	pthread_attr_init(&small);
	pthread_attr_setstacksize(&small, 64 * 1024);
	for (int i = 1; i < atoi(argv[2]); i++)
		pthread_create(&t, &small, park, 0);
	close(open(argv[1], O_CREAT | O_WRONLY, 0644));
	for (;;) pause();
}
C
gcc -g -O1 -pthread -o "$work/threads" "$work/threads.c"
# threads_start N: starts the program with N threads; sets pid.
threads_start() {
  "$work/threads" "$work/ready.$1" "$1" &
  pid=$!
  bench_pids+=("$pid")
  while [ ! -e "$work/ready.$1" ]; do sleep 0.01; done
}
# threads_end: ends the last program started, freeing its threads.
threads_end() {
  kill -9 "$pid"
  wait "$pid" 2>/dev/null || true
}

threads_start 64
"$dir/bench/live_attach" "$pid"
read -r vt vr < <(measure "$dir/bench/live_attach" "$pid")
read -r gt gr < <(measure gdb -nx -batch -p "$pid" -ex 'thread apply all bt')
read -r et er < <(measure eu-stack -p "$pid")
threads_start 2000
"$dir/bench/live_attach" -u "$pid"
read -r wt wr < <(measure "$dir/bench/live_attach" -u "$pid")
read -r ht hr < <(measure gdb -nx -batch -p "$pid" -ex 'thread apply all bt')
threads_end
# big N: libvx's and gdb's times of the N-thread case in big_v[N], big_g[N].
declare -A big_v big_g
small_runs=$runs
runs=${BIG_RUNS:-3}
for n in 5000 10000; do
  threads_start "$n"
  read -r t _ < <(measure "$dir/bench/live_attach" -u "$pid")
  big_v[$n]=$t
  read -r t _ < <(measure gdb -nx -batch -p "$pid" -ex 'thread apply all bt')
  big_g[$n]=$t
  threads_end
done
runs=$small_runs
program=${1:-/usr/bin/gdb}
read -r st sr < <(measure "$dir/bench/so_closure" "$program")
read -r lt lr < <(measure ldd "$program")
awk -v vt="$vt" -v gt="$gt" -v et="$et" -v wt="$wt" -v ht="$ht" -v st="$st" -v lt="$lt" -v p="$program" \
  -v v5="${big_v[5000]}" -v g5="${big_g[5000]}" -v v10="${big_v[10000]}" -v g10="${big_g[10000]}" '
function unwound(n, v, g) {
  printf "%-44s %10s %8s\n", "attach/unwind/detach, " n " threads", "wall", "ratio"
  printf "%-44s %8.1fms\n", "live_attach -u (libvx: stop + unwind)", v / 1000
  printf "%-44s %8.1fms %8.2f\n", "gdb -batch -p (thread apply all bt)", g / 1000, v / g
}
BEGIN {
  printf "%-44s %10s %8s\n", "attach/detach, 64 threads", "wall", "ratio"
  printf "%-44s %8.1fms\n", "live_attach (libvx: stop + registers)", vt / 1000
  printf "%-44s %8.1fms %8.2f\n", "gdb -batch -p (thread apply all bt)", gt / 1000, vt / gt
  printf "%-44s %8.1fms %8.2f\n", "eu-stack -p", et / 1000, vt / et
  unwound(2000, wt, ht); unwound(5000, v5, g5); unwound(10000, v10, g10)
  printf "%-44s %8.1fms\n", "so_closure (libvx) " p, st / 1000
  printf "%-44s %8.1fms %8.2f\n", "ldd " p, lt / 1000, st / lt }'
echo "(median of $runs runs, ${BIG_RUNS:-3} for 5000 and 10000 threads, including process start;"
echo " ratios libvx/tool; libvx unwinds only with -u)"
