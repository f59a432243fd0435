#!/usr/bin/env bash
# Writes seed inputs for lvm_fuzz into the directory given: the line
# sections of small programs built with every DWARF version, the 64-bit
# format and two compilers, packed as the fuzz target reads them.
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
build() {
  local name=$1 compiler=$2; shift 2
  "$compiler" "$@" -o "$work/$name" "$work/t.c" 2>/dev/null || return 0
  for s in line str line_str; do
    objcopy --dump-section ".debug_$s=$work/$name.$s" "$work/$name" "$work/scratch" 2>/dev/null || true
    [[ -f "$work/$name.$s" ]] || : >"$work/$name.$s"
  done
  python3 - "$work/$name" "$out/$name" <<'PY'
import struct, sys
base, dest = sys.argv[1], sys.argv[2]
read = lambda s: open(f"{base}.{s}", "rb").read()
with open(dest, "wb") as f:
    f.write(struct.pack("<BII", 1, len(read("str")), len(read("line_str"))))
    f.write(read("str") + read("line_str") + read("line"))
PY
}
build gcc2 gcc -gdwarf-2 -O1
build gcc3 gcc -gdwarf-3 -O0
build gcc4 gcc -gdwarf-4 -O2
build gcc5 gcc -gdwarf-5 -O1
build gcc64 gcc -gdwarf-5 -gdwarf64 -O1
build clang4 clang-14 -gdwarf-4 -O1
build clang5 clang-14 -gdwarf-5 -O1
