#!/usr/bin/env bash
# Writes seed inputs for frame_fuzz into the directory given: the debug
# sections of small programs (C and C++, -O0 and -O2, gcc DWARF 4 and 5,
# clang-14), each with a pc inside a function that holds locals, structures,
# arrays and an inlined call, and a stack whose frame-pointer chain returns
# into main; packed as the fuzz target reads them.
set -euo pipefail
source "$(dirname "$0")/debug_sections.sh"
seeds_begin "$1"
cat >"$work/t.c" <<'C'
struct point { int x, y; };
struct shape { struct point corners[3]; double weight; unsigned flags : 3; };
enum colour { RED = 1, BLUE = 200 };
static inline __attribute__((always_inline)) int twice(int v) { volatile int t = v * 2; return t; }
__attribute__((noinline)) int leaf(struct point p, enum colour c, long n)
{
	struct shape s = {{{1, 2}, {3, 4}, {5, 6}}, 2.5, 5};
	int grid[2][3] = {{1, 2, 3}, {4, 5, 6}};
	char name[8] = "leaf";
	int vla[n];
	vla[0] = p.x;
	return twice(p.x + grid[1][2] + name[0] + vla[n - 1]) + (int)s.weight + c;
}
__attribute__((noinline)) int tail(int v) { return leaf((struct point){v, 2}, BLUE, v + 1); }
int main(int argc, char **argv) { (void)argv; return tail(argc); }
C
cp "$work/t.c" "$work/t.cc"
sections="abbrev str line line_str loc loclists ranges rnglists aranges"
build() {
  local name=$1 compiler=$2 src=$3; shift 3
  seed_build "$name" "$compiler" "$src" "info $sections" -no-pie -fno-pie "$@" || return 0
  # The thread stops in leaf; its frame pointer leads to a return into main.
  local prefix
  prefix=$(python3 - "$work/$name" <<'PY'
import struct, subprocess, sys
syms = {}
for line in subprocess.run(["nm", sys.argv[1]], capture_output=True, text=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 3:
        syms[parts[2]] = int(parts[0], 16)
leaf = next(v for k, v in syms.items() if k.startswith("leaf") or k.startswith("_Z4leaf"))
main = syms["main"]
stack = bytearray(512)
base = 0x7ffd0000
struct.pack_into("<QQ", stack, 0x40, base + 0x80, main + 0x10)
struct.pack_into("<QQ", stack, 0x80, 0, 0)
print((struct.pack("<QB", leaf + 0x20, 0x40) + bytes(stack)).hex())
PY
  )
  seed_pack "$name" "$prefix" "$sections" info
}
build c_gcc_dwarf5 gcc t.c -g
build c_gcc_dwarf4_O2 gcc t.c -gdwarf-4 -O2
build cc_gcc_dwarf5_O2 g++ t.cc -g -O2
build cc_gcc_dwarf4 g++ t.cc -gdwarf-4
build c_clang_dwarf4 clang-14 t.c -gdwarf-4 -O1
