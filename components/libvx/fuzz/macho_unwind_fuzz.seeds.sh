#!/usr/bin/env bash
# Writes seed inputs for macho_unwind_fuzz into the directory given: the
# "__unwind_info" of images linked by ld64.lld-14 from functions with many
# encodings (several compressed pages), for x86-64 and arm64, each with a
# few pcs inside it, packed as the fuzz target reads them.
set -euo pipefail
out=${1:?corpus directory}
mkdir -p "$out"
command -v clang-14 >/dev/null && command -v ld64.lld-14 >/dev/null || exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for arch in x86_64 arm64; do
  python3 - "$arch" "$work/f.s" <<'PY'
import sys
arch, path = sys.argv[1], sys.argv[2]
arm = arch == "arm64"
s = ["\t.section __TEXT,__text,regular,pure_instructions"]
entries = []
for i in range(1200):
    v = i % 251
    m = i % 4
    if arm:
        e = [0x04000000 | v % 32, 0x02000000 | (v + 1) << 12, 0x03000000 | v * 24, 0x02000100 | (v % 7 + 1) << 12][m]
    else:
        e = [0x01000001 | (v % 8) << 16, 0x02000000 | (v + 1) << 16, 0x04000000 | v * 24, 0x03032000][m]
    n = 1 + i % 5
    s.append(f"\t.globl _f{i}\n" + ("\t.p2align 2\n" if arm else "") + f"_f{i}:")
    s += ["\tnop"] * (n - 1) + ["\tret" if arm else "\tretq"]
    entries.append(f"\t.p2align 3\n\t.quad _f{i}\n\t.long {4 * n if arm else n}\n\t.long {e}\n\t.quad 0\n\t.quad 0")
s.append("\t.globl _start\n_start:\n\t" + ("ret" if arm else "retq"))
s.append("\t.section __LD,__compact_unwind,regular,debug")
s += entries
s.append(".subsections_via_symbols")
open(path, "w").write("\n".join(s) + "\n")
PY
  clang-14 -target "$arch-apple-macos11" -c "$work/f.s" -o "$work/f.o"
  ld64.lld-14 -arch "$arch" -platform_version macos 11.0 11.0 -e _start -o "$work/image" "$work/f.o"
  llvm-objcopy-14 --dump-section __TEXT,__unwind_info="$work/info" "$work/image" /dev/null
  selector=$([ "$arch" = arm64 ] && echo 01 || echo 00)
  for pc in 0002e0 000400 001000 001500 0020a0; do
    # pc as a little-endian u64, then the selector, then the section.
    { printf "\\x${pc:4:2}\\x${pc:2:2}\\x${pc:0:2}\\x00\\x00\\x00\\x00\\x00\\x${selector}"; cat "$work/info"; } \
      >"$out/seed-$arch-$pc"
  done
done
