#!/usr/bin/env bash
# Writes seed inputs for variable_fuzz into the directory given: the debug
# sections of small programs whose globals and locals cover every kind of
# value, packed as the fuzz target reads them.
set -euo pipefail
source "$(dirname "$0")/debug_sections.sh"
seeds_begin "$1"
cat >"$work/t.cc" <<'C'
#include <stdint.h>
enum Color : uint8_t { Red = 1, Blue = 200 };
struct Bits { unsigned a : 3; int b : 5; unsigned long long c : 64; };
struct Base { int b0; }; struct VB { long v; };
struct D : Base, virtual VB { int d; double f; Bits bits; short row[2][3]; };
union U { int i; float f; };
typedef int row[4];
D g_d; U g_u; row g_rows[3]; Color g_c = Blue; long double g_ld; __complex__ double g_cd; int *g_p;
static const int g_k = 5;
struct Pair { int a; short b; };
__attribute__((noinline)) int use(Pair p, int n) { int vla[n]; vla[0] = p.a; return vla[n - 1] + p.b + g_k; }
int main(int argc, char **) { return use(Pair{argc, 2}, argc + 1) + g_d.d; }
C
build() {
  local name=$1 compiler=$2; shift 2
  seed_build "$name" "$compiler" t.cc "info abbrev str loc loclists line_str" "$@" || return 0
  seed_pack "$name" "" "abbrev str loc loclists line_str" info
}
build gcc_dwarf2 g++ -gdwarf-2
build gcc_dwarf4_O2 g++ -gdwarf-4 -O2
build gcc_dwarf5 g++ -gdwarf-5
build clang_dwarf4 clang++-14 -gdwarf-4 -O1
