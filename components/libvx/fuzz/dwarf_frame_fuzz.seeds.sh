#!/usr/bin/env bash
# Seeds for dwarf_frame_fuzz: the same packed sections as dwarf_lists_fuzz
# (its input layout), from small optimised programs with inlined calls.
set -euo pipefail
exec bash "$(dirname "$0")/dwarf_lists_fuzz.seeds.sh" "$1"
