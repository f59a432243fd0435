#!/usr/bin/env bash
# Writes seed inputs for dwarf_lists_fuzz into the directory given: the
# range and location sections of small optimised programs, packed as the
# fuzz target reads them.
set -euo pipefail
source "$(dirname "$0")/debug_sections.sh"
seeds_begin "$1"
cat >"$work/t.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
__attribute__((cold, noinline)) void complain(int v) { fprintf(stderr, "%d\n", v); }
__attribute__((noinline)) int scale(int v, int k) { int r = v * k; if (v < 0) { complain(v); for (int j = 0; j < k; j++) r += j * v; } return r + k; }
__attribute__((noinline)) long sum(const long *p, int n) { long t = 0; for (int i = 0; i < n; i++) t += p[i] * (i + 1); return t; }
int main(int argc, char **argv) { long v[2] = {argc, 3}; return scale(argc, atoi(argv[0])) + (int)sum(v, argc); }
C
sections="abbrev aranges ranges rnglists loc loclists info"
build() {
  local name=$1 flags=$2 compiler=$3; shift 3
  seed_build "$name" "$compiler" t.c "$sections" "$@" || return 0
  seed_pack "$name" "$flags" "abbrev aranges ranges rnglists loc loclists" info
}
build dwarf2 01 gcc -gdwarf-2 -O2
build dwarf4 03 gcc -gdwarf-4 -O2
build dwarf5 03 gcc -gdwarf-5 -O2
build dwarf5_pie 01 gcc -gdwarf-5 -O2 -fPIE -pie
build clang4 01 clang-14 -gdwarf-4 -O2 -ffunction-sections
