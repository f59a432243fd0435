#!/usr/bin/env bash
# Writes seed minidumps into the directory given: every case of the test
# generator, and an lldb-14 minidump of a small running program when lldb
# is installed.
set -euo pipefail
out=${1:?corpus directory}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
work=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]]; then kill -9 "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
python3 "$here/../tests/gen_minidump.py" "$work/gen"
for f in "$work"/gen/*.dmp; do cp "$f" "$out/seed-$(basename "$f")"; done
command -v lldb-14 >/dev/null || exit 0
cat >"$work/p.c" <<'C'
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
static void *idle(void *a) { (void)a; for (;;) pause(); return 0; }
int main(void) {
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 65536);
  pthread_create(&t, &attr, idle, 0);
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
C
gcc -O0 -g -pthread -o "$work/p" "$work/p.c"
mkfifo "$work/ready"
"$work/p" >"$work/ready" &
pid=$!
read -r -t 20 _ <"$work/ready" || exit 0
timeout 120 lldb-14 --no-lldbinit -b -p "$pid" \
  -o "process save-core --plugin-name=minidump --style=stack $work/lldb.dmp" -o 'process detach' >/dev/null 2>&1 || true
# The main thread's 8 MiB stack makes a large seed: keep the seed small by
# leaving it out when it grew beyond 4 MiB.
if [[ -f $work/lldb.dmp ]] && (( $(stat -c %s "$work/lldb.dmp") < 4194304 )); then
  cp "$work/lldb.dmp" "$out/seed-lldb.dmp"
fi
