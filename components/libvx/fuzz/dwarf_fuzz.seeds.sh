#!/usr/bin/env bash
# Writes seed inputs for dwarf_fuzz into the directory given: the debug
# sections of small programs built with several DWARF options, packed as
# the fuzz target reads them.
set -euo pipefail
out=$1
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
  # A linked program: its sections need no relocation.
  "$compiler" "$@" -o "$work/$name" "$work/$src" 2>/dev/null || return 0
  for s in info abbrev str types line_str; do
    objcopy --dump-section ".debug_$s=$work/$name.$s" "$work/$name" "$work/scratch" 2>/dev/null || true
    [[ -f "$work/$name.$s" ]] || : >"$work/$name.$s"
  done
  python3 - "$work/$name" "$out/$name" <<'PY'
import struct, sys
base, dest = sys.argv[1], sys.argv[2]
read = lambda s: open(f"{base}.{s}", "rb").read()
parts = [read("abbrev"), read("str"), read("types"), read("line_str")]
with open(dest, "wb") as f:
    f.write(b"".join(struct.pack("<I", len(p)) for p in parts))
    f.write(b"".join(parts))
    f.write(read("info"))
PY
}
build dwarf2 gcc t.c -gdwarf-2
build dwarf4 gcc t.c -gdwarf-4 -O2
build dwarf5 gcc t.c -gdwarf-5
build dwarf64 gcc t.c -gdwarf-5 -gdwarf64
build types4 g++ t.cc -gdwarf-4 -fdebug-types-section
build types5 g++ t.cc -gdwarf-5 -fdebug-types-section
build clang clang-14 t.c -g -O1
