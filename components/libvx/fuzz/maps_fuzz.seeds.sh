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
