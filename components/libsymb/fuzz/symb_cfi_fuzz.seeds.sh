#!/usr/bin/env bash
# Writes seed inputs for symb_cfi_fuzz into the directory given: the CFI
# rows of a small program as readelf interprets them, turned into rule
# texts (one FDE per seed: its first row, then its later rows as deltas),
# and a few rules that use every operator.
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/t.c" <<'C'
#include <stdio.h>
#include <string.h>
int deep(const char *s, int n) { char buf[64]; strncpy(buf, s, sizeof buf - 1); buf[63] = 0; return n ? deep(buf + 1, n - 1) + buf[0] : 0; }
int main(int argc, char **argv) { printf("%d\n", deep(argv[0], argc + 3)); return 0; }
C
gcc -O0 -g "$work/t.c" -o "$work/t0"
gcc -O2 -g "$work/t.c" -o "$work/t2"
for prog in t0 t2; do
  readelf --debug-dump=frames-interp "$work/$prog" | python3 -c '
import re, sys
out, prog = sys.argv[1], sys.argv[2]
n, cols, rows = 0, [], []
def cell(col, c):
    if col == "CFA":
        m = re.match(r"([a-z][a-z0-9]*)([+-]\d+)$", c)
        return m and f".cfa: {m.group(1)} {int(m.group(2))} +"
    m = re.match(r"c([+-]\d+)$", c)
    t = ".ra" if col == "ra" else col
    return m and f"{t}: .cfa {int(m.group(1))} + ^"
def flush():
    global n, rows
    if rows:
        open(f"{out}/{prog}_{n}", "w").write("\n".join(rows) + "\n"); n += 1
    rows = []
for line in sys.stdin:
    if " FDE " in line or " CIE " in line:
        flush()
    elif line.startswith("   LOC"):
        cols = line.split()[1:]
    elif re.match(r"[0-9a-f]{16} ", line):
        parts = [cell(c, v) for c, v in zip(cols, line.split()[1:]) if v != "u"]
        if all(parts):
            rows.append(" ".join(parts))
flush()
' "$out" "$prog"
done
printf '%s\n' '.cfa: rsp 16 + .ra: .cfa -8 + ^ rbp: .cfa -16 + ^' 'rbx: rbp 8 - ^ r13: 10 3 - 20 0 / + 7 2 % * rsp 16 @ +' >"$out/operators"
printf '%s\n' 'rsp 8 + .cfa: $rsp 32767 + .ra: -32767 ^' '.cfa: r12 .ra: .ra' >"$out/edges"
