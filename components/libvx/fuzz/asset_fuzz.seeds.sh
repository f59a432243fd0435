#!/usr/bin/env bash
# Writes seed inputs for asset_fuzz into the directory given: asset files of
# a small C program and a C++ program with the libraries they need, made by
# the library's own generator (bench/asset_cache.cpp built against the fuzz
# build's library), and each of their sections alone behind its selector byte.
set -euo pipefail
out=$(mkdir -p "$1" && cd "$1" && pwd)

root=$(cd "$(dirname "$0")/../../.." && pwd)
build=${BUILD_DIR:-build-fuzz}
[[ $build = /* ]] || build=$root/$build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clang++-14 -std=c++20 -fsanitize=address,undefined -I"$root/components/libvx/include" \
  -I"$root/components/libvx/contrib" "$root/bench/asset_cache.cpp" "$build/components/libvx/libvx.a" \
  "$build/components/libsymb/libsymb.a" "$build/components/libminidump/libminidump.a" \
  -Wl,--undefined=ps_pglobal_lookup -Wl,--export-dynamic-symbol='ps_*' \
  -lthread_db -lck -lz -ldl -o "$work/asset_cache"
cd "$work"
cat >lib.h <<'C'
struct hidden; struct hidden *make(void); extern int lib_count; extern __thread int lib_tls;
C
cat >lib.c <<'C'
#include "lib.h"
struct hidden { int a; long b; }; int lib_count = 3; __thread int lib_tls; static int quiet = 1;
static struct hidden one = {1, 2}; struct hidden *make(void) { return quiet ? &one : 0; }
C
cat >main.c <<'C'
#include "lib.h"
struct hidden *p; int counter = 4;
int main(void) { p = make(); return lib_count + counter + lib_tls; }
C
cat >ns.cc <<'C'
namespace ns { struct A { struct B; static int shared; }; int A::shared = 2; struct A::B { int x; }; }
ns::A::B *mk() { static ns::A::B b{1}; return &b; }
int main() { return mk()->x + ns::A::shared; }
C
gcc -g -shared -fPIC lib.c -o libh.so
gcc -g main.c -L. -lh -Wl,-rpath,"$work" -o main
g++ -g -gdwarf-4 ns.cc -o ns
ASAN_OPTIONS=detect_leaks=0 ./asset_cache gen "$work/main" c.vx >/dev/null
ASAN_OPTIONS=detect_leaks=0 ./asset_cache gen "$work/ns" cc.vx >/dev/null
for f in c cc; do
  cp "$f.vx" "$out/asset-$f"
  python3 - "$f.vx" "$out/section-$f" <<'P'
import struct, sys
data = open(sys.argv[1], 'rb').read()
at = 4156
while at + 20 <= len(data):
    code, version, length = struct.unpack_from('<IIQ', data, at)
    body = data[at + 20:at + 20 + length]
    open('%s-%d' % (sys.argv[2], code), 'wb').write(bytes([0 if code == 1 else 1]) + body)
    at += 20 + length
P
done
