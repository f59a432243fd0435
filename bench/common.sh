# Shared by the bench/*_run.sh scripts (sourced from the repository root):
# the Release build of the benchmarks, a -g build of a test program to
# measure against, and the timing of one command line.

# bench_setup DEFAULT_RUNS VX_TESTS: builds build-bench (tests ON or OFF);
# sets runs (RUNS overrides), dir and work (a temporary directory removed
# at exit). Children whose pids are added to bench_pids are ended at exit.
bench_setup() {
  runs=${RUNS:-$1}
  dir=build-bench
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BENCH=ON -DVX_TESTS="$2" >/dev/null
  cmake --build "$dir" -j"$(nproc)" >/dev/null
  work=$(mktemp -d)
  bench_pids=()
  trap bench_exit EXIT
}

# The EXIT trap: ends the children (some may have ended already, which is
# no failure), removes the work directory and exits non-zero when the
# script failed or a measured tool did, naming the tools.
bench_exit() {
  local status=$?
  set +e
  for p in "${bench_pids[@]}"; do
    kill -9 "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  if [ -s "$work/failed" ]; then
    sort -u "$work/failed" | sed 's/^/bench: failed: /' >&2
    ((status == 0)) && status=1
  fi
  rm -rf "$work"
  exit "$status"
}

# gcore_ready EXE CORE: runs EXE with a ready-file path as its argument,
# waits for the file, writes the program's gcore core to CORE and ends the
# program by its pid (also when the script stops early).
gcore_ready() {
  local ready=$2.ready pid
  "$1" "$ready" &
  pid=$!
  bench_pids+=("$pid")
  for _ in $(seq 200); do [ -e "$ready" ] && break; sleep 0.05; done
  gcore -o "$2.gcore" "$pid" >/dev/null 2>&1 || true
  kill "$pid"; wait "$pid" 2>/dev/null || true
  [ -e "$2.gcore.$pid" ] || { echo "bench: gcore wrote no core of $1" >&2; exit 1; }
  mv "$2.gcore.$pid" "$2"
}

# bench_g_target TARGET: prints the path of a libvx test program built with
# -g (the tests of a Release build carry no DWARF).
bench_g_target() {
  cmake -S . -B build-bench-g -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_TESTS=ON >/dev/null
  cmake --build build-bench-g -j"$(nproc)" --target "$1" >/dev/null
  echo "build-bench-g/components/libvx/$1"
}

# text_addresses FILE OUT: writes every 16th address of FILE's .text to OUT,
# one a line, and sets n to their count.
text_addresses() {
  local addr size
  read -r addr size < <(readelf -SW "$1" | awk '$2 == ".text" { print $4, $6 }')
  python3 -c "
a, s = int('$addr', 16), int('$size', 16)
print('\\n'.join(hex(x) for x in range(a, a + s, 16)))" >"$2"
  n=$(wc -l <"$2")
}

# measure CMD...: prints the median wall time in microseconds of `runs`
# runs of the command (standard input from $measure_input, else
# /dev/null; output discarded) and the peak RSS in KiB among them.
measure() {
  local times=() rss=0 t0 t1 r median
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    /usr/bin/time -f "%M" -o "$work/rss" "$@" <"${measure_input:-/dev/null}" >/dev/null 2>&1 ||
      echo "$*" >>"$work/failed"
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
    r=$(tail -1 "$work/rss")
    (( r > rss )) && rss=$r
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
  echo "$median $rss"
}
