#!/usr/bin/env bash
# Writes seed inputs for cfi_fuzz into the directory given: the .eh_frame
# (with its .eh_frame_hdr) and .debug_frame sections of small programs and
# of libc, packed as the fuzz target reads them.
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/t.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
static int depth(int n) { char *p = alloca(n + 16); p[0] = (char)n; return n ? depth(n - 1) + p[0] : 0; }
int main(int argc, char **argv) { (void)argv; printf("%d\n", depth(argc)); return 0; }
C
# pack NAME FLAGS FILE SECTION [HEADER]
pack() {
  local name=$1 flags=$2 file=$3 section=$4 header=${5:-}
  objcopy --dump-section "$section=$work/$name.sec" "$file" "$work/scratch" 2>/dev/null || return 0
  : >"$work/$name.hdr"
  [[ -n "$header" ]] && objcopy --dump-section "$header=$work/$name.hdr" "$file" "$work/scratch" 2>/dev/null
  python3 - "$work/$name" "$out/$name" "$flags" <<'PY'
import struct, sys
base, dest, flags = sys.argv[1], sys.argv[2], int(sys.argv[3])
hdr, sec = open(base + ".hdr", "rb").read(), open(base + ".sec", "rb").read()
open(dest, "wb").write(bytes([flags]) + struct.pack("<I", len(hdr)) + hdr + sec)
PY
}
gcc -O2 -o "$work/o2" "$work/t.c"
pack o2_eh 4 "$work/o2" .eh_frame .eh_frame_hdr
gcc -g -O0 -fno-asynchronous-unwind-tables -o "$work/dbg" "$work/t.c"
pack o0_debug_frame 1 "$work/dbg" .debug_frame
if clang-14 --target=aarch64-linux-gnu -O2 -fPIC -shared -nostdlib -fuse-ld=lld -o "$work/a64.so" "$work/t.c" 2>/dev/null; then
  pack a64_eh 6 "$work/a64.so" .eh_frame .eh_frame_hdr
fi
pack libc_eh 4 /lib/x86_64-linux-gnu/libc.so.6 .eh_frame .eh_frame_hdr
