#!/usr/bin/env bash
# Installs what is missing, builds, generates sample console cores (one per
# encoding of the USER_INFO note, in both layouts) and runs ketrasift on each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
# Only what the demo runs: scripts/test.sh builds the rest.
bash scripts/build.sh build ketrasift make_console_core
ks=./build/components/ketrasift/ketrasift
samples=build/samples
./build/components/ketrasift/make_console_core "$samples" >/dev/null
$ks -v
for encoding in xml encoded plain; do
  echo "\$ ketrasift $samples/$encoding.core"
  $ks "$samples/$encoding.core"
  echo "\$ ketrasift --prospero $samples/$encoding-prospero.core"
  $ks --prospero "$samples/$encoding-prospero.core"
done
