# Shared by the DWARF seed scripts (sourced): compiles small programs and
# packs their debug sections into the layouts the fuzz targets read.

# seeds_begin OUT: sets out (created) and work (a temporary directory
# removed at exit).
seeds_begin() {
  out=$1
  mkdir -p "$out"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
}

# seed_build NAME COMPILER SOURCE "SECTIONS" FLAGS...: links work/SOURCE
# into work/NAME (a linked program: its sections need no relocation) and
# dumps each .debug_S of SECTIONS into work/NAME.S, empty when absent.
# False when the compiler is missing or fails.
seed_build() {
  local name=$1 compiler=$2 src=$3 sections=$4; shift 4
  "$compiler" "$@" -o "$work/$name" "$work/$src" 2>/dev/null || return 1
  for s in $sections; do
    objcopy --dump-section ".debug_$s=$work/$name.$s" "$work/$name" "$work/scratch" 2>/dev/null || true
    [[ -f "$work/$name.$s" ]] || : >"$work/$name.$s"
  done
}

# seed_pack NAME PREFIX_HEX "SIZED" TAIL: writes out/NAME as the bytes of
# PREFIX_HEX, a u32 size of each SIZED section, those sections, then the
# TAIL section.
seed_pack() {
  python3 - "$work/$1" "$out/$1" "$2" "$3" "$4" <<'PY'
import struct, sys
base, dest, prefix, sized, tail = sys.argv[1:6]
read = lambda s: open(f"{base}.{s}", "rb").read()
parts = [read(s) for s in sized.split()]
with open(dest, "wb") as f:
    f.write(bytes.fromhex(prefix))
    f.write(b"".join(struct.pack("<I", len(p)) for p in parts))
    f.write(b"".join(parts) + read(tail))
PY
}
