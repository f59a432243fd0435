#!/usr/bin/env bash
# Seeds the decoder fuzz target with every single-note case of the table.
set -euo pipefail
"${BUILD_DIR:-build}/components/ketrasift/make_console_core" --seeds-decode "$1" >/dev/null
