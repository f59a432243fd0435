#!/usr/bin/env bash
# Writes seeds for the core fuzzer: the load headers and notes of a real
# kernel core and of a gcore core of a small program, and of generated notes,
# in the harness's input form (a load count byte, 24 bytes per load, then
# the notes).
set -euo pipefail
out=${1:?corpus directory}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/p.c" <<'C'
#include <unistd.h>
int main(int argc, char **argv) { if (argc > 1) pause(); *(volatile int *)0 = 1; return 0; }
C
gcc -O0 -o "$work/p" "$work/p.c"
(cd "$work" && ulimit -c unlimited && ./p) >/dev/null 2>&1 || true
"$work/p" wait &
pid=$!
sleep 0.2
gcore -o "$work/gcore" "$pid" >/dev/null 2>&1 || true
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
python3 - "$work" "$out" <<'PY'
import glob, os, struct, sys
work, out = sys.argv[1], sys.argv[2]

def seed(loads, notes):
    b = bytes([len(loads)])
    for vaddr, memsz, filesz, offset, flags in loads:
        b += struct.pack('<QIIII', vaddr, memsz & 0xffffffff, filesz & 0xffffffff, offset, flags)
    return b + notes

def from_core(path):
    d = open(path, 'rb').read()
    phoff, = struct.unpack_from('<Q', d, 32)
    phnum, = struct.unpack_from('<H', d, 56)
    loads, notes = [], b''
    for i in range(phnum):
        t, f, off, va, pa, fs, ms, al = struct.unpack_from('<IIQQQQQQ', d, phoff + 56 * i)
        if t == 4:
            notes += d[off:off + fs]
        elif t == 1 and len(loads) < 7:
            loads.append((va, ms, min(fs, 0x2000), 0, f))
    return seed(loads, notes)

def note(t, desc, name=b'CORE\0'):
    pad = lambda x: x + b'\0' * (-len(x) % 4)
    return struct.pack('<III', len(name), len(desc), t) + pad(name) + pad(desc)

def prstatus(tid, sig, rip, rsp):
    d = bytearray(336)
    struct.pack_into('<h', d, 12, sig)
    struct.pack_into('<i', d, 32, tid)
    struct.pack_into('<Q', d, 112 + 8 * 16, rip)
    struct.pack_into('<Q', d, 112 + 8 * 19, rsp)
    struct.pack_into('<Q', d, 112 + 8 * 4, rsp + 0x40)
    return note(1, bytes(d))

nt_file = struct.pack('<QQ', 2, 4096) + struct.pack('<QQQ', 0x600000, 0x602000, 0) + \
    struct.pack('<QQQ', 0x700000, 0x701000, 3) + b'/tmp/none.so\0/tmp/other\0'
psinfo = bytearray(136)
struct.pack_into('<i', psinfo, 24, 42)
generated = note(3, bytes(psinfo)) + note(6, struct.pack('<QQQQ', 9, 0x411000, 0, 0)) + \
    prstatus(42, 0, 0x411010, 0x600800) + prstatus(43, 11, 0x600010, 0x600900) + \
    note(0x53494749, struct.pack('<ii', 11, 0) + bytes(120)) + note(0x46494c45, nt_file)
open(os.path.join(out, 'seed-generated'), 'wb').write(seed([(0x600000, 0x2000, 0x1000, 0, 6)], generated))
# A core cut short: both loads run past the end of the file, the first
# holding its head (the threads' stacks), the second a few bytes.
open(os.path.join(out, 'seed-cut'), 'wb').write(
    seed([(0x600000, 0x3000, 0x3000, 0x1000, 6), (0x700000, 0x1000, 0x1000, 0x1800, 6)], generated))
# A linker list (read through the executable's DT_DEBUG word at 0x800018)
# that contradicts NT_FILE: it places libc's text where NT_FILE maps another
# file, and loops back to its one entry. A load at 0x7ff000 from payload
# offset 0x1000 puts the notes at 0x800000; the first note's descriptor, at
# 0x800010, holds the .dynamic words, r_debug, the entry and its name.
libc = b'/lib/x86_64-linux-gnu/libc.so.6\0'
bias = 0x7f0000000000
base = 0x800010
r_debug, entry, name = base + 16, base + 56, base + 96
lists = struct.pack('<QQ', 0x15, r_debug) + struct.pack('<QQQQQ', 1, entry, 0, 0, 0) + \
    struct.pack('<QQQQQ', bias, name, 0, entry, 0) + libc
other = struct.pack('<QQ', 1, 4096) + struct.pack('<QQQ', bias, bias + 0x200000, 0) + b'/tmp/other\0'
linker = note(0x4c4e4b, lists, b'LNK\0') + note(3, bytes(psinfo)) + prstatus(42, 11, 0x401010, 0x600800) + \
    note(0x46494c45, other) + note(0x4c4e4b, bytes(4096), b'PAD\0')  # the load's bytes all in the file
open(os.path.join(out, 'seed-linker'), 'wb').write(
    seed([(0x600000, 0x1000, 0x1000, 0, 6), (0x7ff000, 0x2000, 0x2000, 0x1000, 6)], linker))
for i, core in enumerate(sorted(glob.glob(os.path.join(work, 'core*')) + glob.glob(os.path.join(work, 'gcore*')))):
    open(os.path.join(out, 'seed-core-%d' % i), 'wb').write(from_core(core))
PY
