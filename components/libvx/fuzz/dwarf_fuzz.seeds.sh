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
