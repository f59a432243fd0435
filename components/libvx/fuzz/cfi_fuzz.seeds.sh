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
  # llvm-objcopy reads every target; binutils' objcopy only the host's.
  local objcopy=objcopy
  command -v llvm-objcopy-14 >/dev/null && objcopy=llvm-objcopy-14
  $objcopy --dump-section "$section=$work/$name.sec" "$file" "$work/scratch" 2>/dev/null || return 0
  : >"$work/$name.hdr"
  [[ -n "$header" ]] && $objcopy --dump-section "$header=$work/$name.hdr" "$file" "$work/scratch" 2>/dev/null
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
# AArch64 without libc headers: d8-d15 saves, frame-pointer and sp frames.
cat >"$work/a64.c" <<'C'
double g(double);
long f2(long);
double keep(double a, double b, double c, double d, double e, double f, double h, double k)
{ double x = g(a); x += g(x) * b; x += g(x) * c; x += g(x) * d; x += g(x) * e; x += g(x) * f; x += g(x) * h;
  x += g(x) * k; return x + a + b + c + d + e + f + h + k; }
long dyn(long n) { volatile char buf[n]; buf[0] = 2; return f2(buf[n - 1]); }
C
if clang-14 --target=aarch64-linux-gnu -O2 -fPIC -shared -nostdlib -fuse-ld=lld -o "$work/a64.so" "$work/a64.c" 2>/dev/null; then
  pack a64_eh 6 "$work/a64.so" .eh_frame .eh_frame_hdr
  pack a64_eh_outer 22 "$work/a64.so" .eh_frame .eh_frame_hdr
fi
# Expression rules and odd opcodes written with .cfi_escape.
cat >"$work/x.s" <<'S'
	.text
	.globl f
f:
	.cfi_startproc
	.cfi_signal_frame
	push %rbx
	.cfi_def_cfa_offset 16
	.cfi_escape 0x10, 0x03, 0x02, 0x77, 0x08
	nop
	.cfi_escape 0x16, 0x0c, 0x02, 0x77, 0x10
	.cfi_remember_state
	.cfi_escape 0x0f, 0x03, 0x77, 0x08, 0x06
	nop
	.cfi_restore_state
	.cfi_escape 0x12, 0x07, 0x7e
	.cfi_register %r14, %r15
	.cfi_val_offset %r13, -24
	nop
	ret
	.cfi_endproc
S
if gcc -shared -nostdlib -o "$work/x.so" "$work/x.s" 2>/dev/null; then
  pack asm_eh 4 "$work/x.so" .eh_frame .eh_frame_hdr
  pack asm_eh_strict_outer 28 "$work/x.so" .eh_frame .eh_frame_hdr
fi
clang-14 -g -O2 -fno-asynchronous-unwind-tables -o "$work/clang_dbg" "$work/t.c"
pack clang_debug_frame_v4 1 "$work/clang_dbg" .debug_frame
pack libc_eh 4 /lib/x86_64-linux-gnu/libc.so.6 .eh_frame .eh_frame_hdr
# Crafted: a CIE and an FDE that define no CFA rule (only DW_CFA_offset
# rip, then DW_CFA_offset rbx), stepped with strict inheritance and all
# logging on.
python3 - "$out/no_cfa_rule_logged" "$out/pcrel_absptr_32bit_length" <<'PY'
import struct, sys
def entry(body):
    body += bytes(-len(body) % 4)
    return struct.pack("<I", len(body)) + body
cie = entry(struct.pack("<I", 0) + b"\x01zR\x00\x01\x78\x10\x01\x1b" + b"\x90\x01")
fde_at = len(cie)
fde = entry(struct.pack("<I", fde_at + 4) + struct.pack("<iI", 0x1000 - (fde_at + 8), 0x10) + b"\x00\x41\x83\x02")
open(sys.argv[1], "wb").write(bytes([8 | 32]) + struct.pack("<I", 0) + cie + fde + struct.pack("<I", 0))
# As ld64 writes them: pc-relative 8-byte pointers (0x10) in entries of a
# 32-bit length.
cie = entry(struct.pack("<I", 0) + b"\x01zR\x00\x01\x78\x10\x01\x10" + b"\x0c\x07\x08\x90\x01")
fde_at = len(cie)
fde = entry(struct.pack("<I", fde_at + 4) + struct.pack("<qQ", 0x1000 - (fde_at + 8), 0x10) + b"\x00\x41\x0e\x10")
open(sys.argv[2], "wb").write(bytes([0]) + struct.pack("<I", 0) + cie + fde + struct.pack("<I", 0))
PY
# Crafted: DW_CFA_set_loc in entries of a 32-bit length, whose operand is a
# pointer in the FDE's encoding (.eh_frame: pc-relative 4 bytes, then 8-byte
# udata8) or an address of the CIE's size (.debug_frame version 4, 8 bytes),
# each followed by a rule that only a right-sized read reaches.
python3 - "$out/set_loc_eh_pcrel_udata8" "$out/set_loc_debug_frame_v4" <<'PY'
import struct, sys
def entry(body):
    body += bytes(-len(body) % 4)
    return struct.pack("<I", len(body)) + body
section = b""
for enc, fmt in ((0x1b, "<i"), (0x04, "<Q")):
    cie_at = len(section)
    cie = entry(struct.pack("<I", 0) + b"\x01zR\x00\x01\x78\x10\x01" + bytes([enc]) + b"\x0c\x07\x08\x90\x01")
    fde_at = cie_at + len(cie)
    start = 0x1000 - (fde_at + 8) if enc == 0x1b else 0x7f0000401000
    loc = 0x1010 - (fde_at + 8 + 2 * struct.calcsize(fmt) + 2) if enc == 0x1b else 0x7f0000401010
    body = struct.pack("<I", fde_at + 4 - cie_at) + struct.pack(fmt, start) + struct.pack(fmt, 0x40)
    body += b"\x00\x01" + struct.pack(fmt, loc) + b"\x0e\x18"
    section += cie + entry(body)
open(sys.argv[1], "wb").write(bytes([0]) + struct.pack("<I", 0) + section + struct.pack("<I", 0))
cie = entry(b"\xff\xff\xff\xff\x04\x00\x08\x00\x01\x78\x10\x0c\x07\x08\x90\x01")
fde = entry(struct.pack("<IQQ", 0, 0x7f0000401000, 0x40) + b"\x01" + struct.pack("<Q", 0x7f0000401010) + b"\x0e\x18")
open(sys.argv[2], "wb").write(bytes([1]) + struct.pack("<I", 0) + cie + fde)
PY
