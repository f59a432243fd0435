#!/usr/bin/env bash
# Writes real ELF files into the corpus directory given: small programs,
# a shared object, objects (plain and with compressed debug sections) and
# a core written by gcore, whole and cut short.
set -euo pipefail
out=${1:?corpus directory}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/p.c" <<'C'
#include <unistd.h>
int counter = 7;
int work(int x) { return x * counter; }
int main(int argc, char **argv) { if (argc > 1) pause(); return work(argc); }
C
gcc -O1 -o "$out/seed-pie" "$work/p.c"
gcc -O1 -no-pie -fno-pie -Wl,--disable-new-dtags -Wl,-rpath,'$ORIGIN/lib' -o "$out/seed-nopie" "$work/p.c"
gcc -O1 -shared -fPIC -Wl,--enable-new-dtags -Wl,-rpath,'${ORIGIN}/x:/opt/$LIB' -o "$out/seed-shared.so" "$work/p.c"
gcc -O1 -g -c -o "$out/seed-object.o" "$work/p.c"
objcopy --compress-debug-sections=zlib-gabi "$out/seed-object.o" "$out/seed-gabi.o"
objcopy --compress-debug-sections=zlib-gnu "$out/seed-object.o" "$out/seed-gnu.o"
objcopy --only-keep-debug "$out/seed-pie" "$out/seed-pie.debug"
gcc -O0 -o "$work/sleeper" "$work/p.c"
"$work/sleeper" wait &
pid=$!
sleep 0.2
if gcore -o "$work/core" "$pid" >/dev/null 2>&1; then
  mv "$work/core.$pid" "$out/seed-gcore"
fi
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
# The same core cut short inside its section table, which gdb writes last.
if [ -f "$out/seed-gcore" ]; then
  shoff=$(readelf -h "$out/seed-gcore" | awk '/Start of section headers/ {print $5}')
  head -c $((shoff + 200)) "$out/seed-gcore" >"$out/seed-gcore-cut"
fi
