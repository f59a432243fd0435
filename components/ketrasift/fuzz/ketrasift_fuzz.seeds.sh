#!/usr/bin/env bash
# Seeds the whole-run fuzz target with every case of the table it can express.
set -euo pipefail
"${BUILD_DIR:-build}/components/ketrasift/make_console_core" --seeds-run "$1" >/dev/null
