#!/usr/bin/env bash
# Writes seed inputs for dwarf_expr_fuzz into the directory given: every
# location expression of small optimised programs (gcc and clang, DWARF 4
# .debug_loc lists) and a few hand-made ones for the control-flow and
# entry-value operations, each prefixed by the fuzz target's flags byte.
set -euo pipefail
source "$(dirname "$0")/debug_sections.sh"
seeds_begin "$1"
cat >"$work/t.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
struct pair { long a, b; };
__thread int tls_counter;
__attribute__((noinline)) long use(struct pair p, long k) { p.a += k; tls_counter += (int)k; printf("%ld\n", p.a); return p.a * p.b + k; }
__attribute__((noinline)) long sum(const long *p, int n) { long t = 0; for (int i = 0; i < n; i++) t += p[i] * (i + 1); return t + use((struct pair){7, n}, t); }
int main(int argc, char **argv) { long v[2] = {argc, atoi(argv[0])}; return (int)sum(v, argc); }
C
for build in "gcc gcc -gdwarf-4 -O2 -gno-variable-location-views" "clang clang-14 -gdwarf-4 -O2"; do
  set -- $build
  name=$1; shift
  seed_build "$name" "$1" t.c "loc" "${@:2}" || continue
  python3 - "$work/$name.loc" "$out/$name" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
pos, n, seen = 0, 0, set()
while pos + 16 <= len(data):
    lo, hi = struct.unpack_from('<QQ', data, pos); pos += 16
    if lo == 0 and hi == 0 or lo == 2**64 - 1:
        continue
    if pos + 2 > len(data):
        break
    (length,) = struct.unpack_from('<H', data, pos); pos += 2
    expr = data[pos:pos + length]; pos += length
    if expr in seen:
        continue
    seen.add(expr)
    open('%s_%d' % (sys.argv[2], n), 'wb').write(bytes([0x0f]) + expr)
    n += 1
PY
done
# Hand-made: a loop ended by the budget, branches, an entry value in the
# caller and one nested three deep, a thread-local address, a composite
# value and a Fortran array's bound read through its descriptor.
printf '\x0f\x2f\xfd\xff' >"$out/loop"
printf '\x0f\x31\x28\x01\x00\x35\x36\x30\x2d' >"$out/branch"
printf '\x0f\xa3\x02\x76\x08\x23\x05\x9f' >"$out/entry"
printf '\x0f\xa3\x06\xf3\x04\xa3\x02\x75\x00\x9f' >"$out/entry_nested"
printf '\x0f\x03\x10\x00\x40\x00\x00\x00\x00\x00\xe0' >"$out/tls"
printf '\x0f\x37\x9f\x93\x08\x55\x93\x08' >"$out/pieces"
printf '\x0e\x0c\x08\x10\x00\x00\x06\x94\x02' >"$out/deref32"
printf '\x1f\x31\x97\x23\x38\x06\x97\x23\x30\x06\x1c\x22' >"$out/descriptor_bound"
