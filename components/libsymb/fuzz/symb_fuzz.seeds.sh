#!/usr/bin/env bash
# Writes seed inputs for symb_fuzz into the directory given: SYMB files of a
# small program (functions and publics from nm, a line per function from
# addr2line, CFI rules from readelf's interpreted frames, its sections),
# laid out by the generator below in every header version.
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/t.c" <<'C'
#include <stdio.h>
static inline int square(int x) { return x * x; }
int work(int n) { int t = 0; for (int i = 0; i < n; i++) t += i % 3 ? square(i) : -i; return t; }
int main(int argc, char **argv) { (void)argv; printf("%d\n", work(argc)); return 0; }
C
gcc -O2 -g "$work/t.c" -o "$work/t"
nm -S --defined-only "$work/t" >"$work/nm"
readelf --debug-dump=frames-interp "$work/t" >"$work/frames"
readelf -SW "$work/t" >"$work/sections"
python3 - "$work" "$out" <<'PY'
import re, struct, subprocess, sys
work, out = sys.argv[1], sys.argv[2]
funcs, pubs = [], []
for line in open(f"{work}/nm"):
    f = line.split()
    if len(f) == 4 and f[2] in "tTwW" and int(f[1], 16):
        funcs.append((int(f[0], 16), int(f[1], 16), f[3]))
    elif len(f) == 3 and f[1] in "tTwW":
        pubs.append((int(f[0], 16), f[2]))
funcs.sort(); pubs.sort()
lines = {}
for a, s, n in funcs:
    where = subprocess.run(["addr2line", "-e", f"{work}/t", hex(a)], capture_output=True, text=True).stdout
    m = re.search(r":(\d+)", where)
    lines[a] = int(m.group(1)) if m else 0
cfi = []
for m in re.finditer(r"pc=([0-9a-f]+)\.\.([0-9a-f]+)\n.*\n[0-9a-f]+ rsp\+(\d+)", open(f"{work}/frames").read()):
    lo, hi = int(m.group(1), 16), int(m.group(2), 16)
    cfi.append((lo, hi - lo, f".cfa: rsp {m.group(3)} + .ra: .cfa -8 + ^"))
cfi.sort()
sections = [(int(m.group(1), 16), int(m.group(2), 16)) for m in
            re.finditer(r"PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+\S*A", open(f"{work}/sections").read())]

strings = sorted({"Linux", "x86_64", "ID", "t", "t.c"} | {n for *_, n in funcs} | {n for _, n in pubs} | {r for *_, r in cfi})
table, offset = b"", {}
for s in strings:
    offset[s] = 192 + len(table)
    table += s.encode() + b"\0"
table += b"\0" * (-len(table) % 8)

def build(version):
    body = bytearray(192) + table
    def put(data):
        at = len(body); body.extend(data); return at
    files = put(struct.pack("<iIQ", 0, 0, offset["t.c"]))
    stride = 48 if version >= 3 else 32
    ftab = len(body); body.extend(bytearray(stride * len(funcs)))
    for i, (a, s, n) in enumerate(funcs):
        ln = put(struct.pack("<IIii", a, s, 0, lines[a]))
        inl = put(struct.pack("<IIiiIBBxxQ", a, max(s // 2, 1), 0, lines[a], 0, 0, 0, offset[n]))
        rec = struct.pack("<QIIiIQ", offset[n], a, s, 0, 1, ln)
        if version >= 3:
            rec += struct.pack("<IIQ", 1, 0, inl)
        body[ftab + i * stride: ftab + (i + 1) * stride] = rec
    ptab = put(b"".join(struct.pack("<QIi", offset[n], a, 0) for a, n in pubs))
    itab = put(b"".join(struct.pack("<IIQ", a, s, offset[r]) for a, s, r in cfi))
    dtab = put(b"".join(struct.pack("<IIQ", a + 4, 0, offset[r]) for a, s, r in cfi if s > 4))
    ndelta = sum(1 for _, s, _ in cfi if s > 4)
    stab = put(b"".join(struct.pack("<QQ", v, s) for v, s in sections))
    header = b"SYMB" + struct.pack("<I", version) + struct.pack("<6Q", offset["Linux"], offset["x86_64"], offset["ID"], offset["t"], 0, 0)
    header += struct.pack("<14Q", 192, len(table), files, 1, ftab, len(funcs), ptab, len(pubs), 0, 0, itab, len(cfi), dtab, ndelta)
    header += struct.pack("<3Q", stab if version >= 2 else 0, len(sections) if version >= 2 else 0, 4096)
    body[0:192] = header
    return bytes(body)

for v in (1, 2, 3, 4):
    open(f"{out}/t_v{v}.symb", "wb").write(build(v))
PY
