#!/usr/bin/env bash
# Installs what is missing, builds, and runs ketrasift.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build
./build/components/ketrasift/ketrasift -v
