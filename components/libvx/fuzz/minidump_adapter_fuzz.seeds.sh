#!/usr/bin/env bash
# The adapter reads the same files as the library: reuse its seeds.
set -euo pipefail
bash "$(dirname "$0")/../../libminidump/fuzz/minidump_fuzz.seeds.sh" "${1:?corpus directory}"
