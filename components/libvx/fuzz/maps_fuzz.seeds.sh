#!/usr/bin/env bash
# Writes seed inputs for maps_fuzz into the directory given: real maps
# texts of running processes and a few lines of each kind.
set -euo pipefail
mkdir -p "$1"
cat /proc/self/maps >"$1/self"
cat /proc/1/maps >"$1/init" 2>/dev/null || true
printf '%s\n' \
  '7ffd1000-7ffd3000 r-xp 00000000 00:00 0                          [vdso]' \
  '55d0a000-55d0b000 rw-p 00003000 08:01 1234                       /tmp/gone (deleted)' \
  'ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0          [vsyscall]' \
  '7f00-7e00 r--s 0 0:0 0' \
  'no dash here' \
  '' >"$1/kinds"
# Lines longer than a page (the kernel prints a file's whole path, past
# PATH_MAX too) and the names it escapes or marks.
long=$(printf '/%0200d' $(seq 1 25) | tr 0 n)
printf '%s\n' \
  "7f0000000000-7f0000001000 r-xp 00000000 08:01 99 /d${long}/libx.so" \
  "7f0000001000-7f0000002000 r--p 00001000 08:01 99 /d${long}${long:0:1000}/libx.so (deleted)" \
  '7f0000002000-7f0000003000 r-xp 00000000 08:01 7 /tmp/lib\012x.so' \
  '7f0000003000-7f0000004000 r-xp 00000000 08:01 8 /tmp/liby.so (deleted) (deleted)' \
  '7f0000004000-7f0000005000 r-xp 00000000 08:01 9 /tmp/back\slash.so' >"$1/long"
