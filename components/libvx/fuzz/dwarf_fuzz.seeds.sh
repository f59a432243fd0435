#!/usr/bin/env bash
# Writes seed inputs for dwarf_fuzz into the directory given: the debug
# sections of small programs built with several DWARF options, packed as
# the fuzz target reads them.
set -euo pipefail
source "$(dirname "$0")/debug_sections.sh"
seeds_begin "$1"
cat >"$work/t.c" <<'C'
struct point { int x, y; struct point *next; };
enum colour { RED, GREEN = 5 };
static inline int twice(int v) { return v * 2; }
int walk(struct point *p, enum colour c) { int t = 0; for (; p; p = p->next) t += twice(p->x) + c; return t; }
int main(void) { struct point b = {3, 4, 0}, a = {1, 2, &b}; return walk(&a, GREEN); }
C
cat >"$work/t.cc" <<'C'
#include <string>
struct Shape { virtual ~Shape() {} virtual int area() const = 0; };
struct Square : Shape { int s; Square(int v) : s(v) {} int area() const override { return s * s; } };
int main(int argc, char **) { Square q(argc); std::string n("x"); return q.area() + (int)n.size(); }
C
build() {
  local name=$1 compiler=$2 src=$3; shift 3
  seed_build "$name" "$compiler" "$src" "info abbrev str types line_str" "$@" || return 0
  seed_pack "$name" "" "abbrev str types line_str" info
}
build dwarf2 gcc t.c -gdwarf-2
build dwarf4 gcc t.c -gdwarf-4 -O2
build dwarf5 gcc t.c -gdwarf-5
build dwarf64 gcc t.c -gdwarf-5 -gdwarf64
build types4 g++ t.cc -gdwarf-4 -fdebug-types-section
build types5 g++ t.cc -gdwarf-5 -fdebug-types-section
build clang clang-14 t.c -g -O1
# Link-time optimisation: every concrete DIE names its origin in another unit.
build lto gcc t.c -g -O2 -flto
# A unit DIE whose DW_AT_specification (DW_FORM_ref4 0) names its own unit
# header, then a pair of units whose unit DIEs name each other
# (DW_FORM_ref_addr): references followed while their unit loads.
python3 - "$out/unit_refs" <<'PY'
import struct, sys
def uleb(v):
    out = b""
    while True:
        b = v & 0x7f
        v >>= 7
        out += bytes([b | (0x80 if v else 0)])
        if not v:
            return out
# 1: compile unit (name, specification ref4); 2: the same with ref_addr.
abbrev = b"".join(uleb(code) + uleb(0x11) + b"\0" + uleb(0x03) + uleb(0x08) + uleb(0x47) + uleb(form) + b"\0\0"
                  for code, form in ((1, 0x13), (2, 0x10))) + b"\0"
def unit(die):  # version 4, abbreviations at 0, 8-byte addresses
    body = struct.pack("<HIB", 4, 0, 8) + die
    return struct.pack("<I", len(body)) + body
own = unit(uleb(1) + b"own\0" + struct.pack("<I", 0))
a_start = len(own)
a_len = len(unit(uleb(2) + b"a\0" + struct.pack("<I", 0)))
a = unit(uleb(2) + b"a\0" + struct.pack("<I", a_start + a_len + 11))
b = unit(uleb(2) + b"b\0" + struct.pack("<I", a_start + 11))
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<IIII", len(abbrev), 0, 0, 0) + abbrev + own + a + b)
PY
