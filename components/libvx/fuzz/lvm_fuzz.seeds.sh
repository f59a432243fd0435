#!/usr/bin/env bash
# Writes seed inputs for lvm_fuzz into the directory given: the line
# sections of small programs built with every DWARF version, the 64-bit
# format and two compilers, packed as the fuzz target reads them.
set -euo pipefail
source "$(dirname "$0")/debug_sections.sh"
seeds_begin "$1"
cat >"$work/t.c" <<'C'
#include <stdio.h>
static inline int square(int x) { return x * x; }
int work(int n) { int t = 0; for (int i = 0; i < n; i++) t += i % 3 ? square(i) : -i; return t; }
int main(int argc, char **argv) { (void)argv; printf("%d\n", work(argc)); return 0; }
C
build() {
  local name=$1 compiler=$2; shift 2
  seed_build "$name" "$compiler" t.c "line str line_str" "$@" || return 0
  # Class byte 1: a 64-bit file.
  seed_pack "$name" 01 "str line_str" line
}
build gcc2 gcc -gdwarf-2 -O1
build gcc3 gcc -gdwarf-3 -O0
build gcc4 gcc -gdwarf-4 -O2
build gcc5 gcc -gdwarf-5 -O1
build gcc64 gcc -gdwarf-5 -gdwarf64 -O1
build clang4 clang-14 -gdwarf-4 -O1
build clang5 clang-14 -gdwarf-5 -O1
