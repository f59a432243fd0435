#!/usr/bin/env bash
# Writes real Mach-O files into the corpus directory given: executables
# (PIE and not), a dylib and objects for x86-64 and arm64, a fat file, and
# the ".dwarf" file of an executable.
set -euo pipefail
out=${1:?corpus directory}
mkdir -p "$out"
command -v clang-14 >/dev/null && command -v ld64.lld-14 >/dev/null || exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/p.c" <<'C'
int counter = 7;
int work(int x) { volatile int a[20]; a[2] = x; return a[2] * counter; }
int start(void) { return work(counter); }
C
link() {
  ld64.lld-14 -arch "$1" -platform_version macos 11.0 11.0 "${@:3}" -o "$2"
}
for arch in x86_64 arm64; do
  clang-14 -target "$arch-apple-macos11" -O1 -g -c "$work/p.c" -o "$out/seed-$arch.o"
  link "$arch" "$out/seed-$arch-pie" -e _start "$out/seed-$arch.o"
done
link x86_64 "$out/seed-nopie" -e _start -no_pie "$out/seed-x86_64.o"
link x86_64 "$out/seed-lib.dylib" -dylib "$out/seed-x86_64.o"
llvm-lipo-14 -create "$out/seed-arm64-pie" "$out/seed-x86_64-pie" -output "$out/seed-fat"
dsymutil-14 --flat "$out/seed-nopie" -o "$out/seed-nopie.dwarf" 2>/dev/null || true
