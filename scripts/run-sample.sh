#!/usr/bin/env bash
# Builds the project and converts the bundled samples to PNG with bmpread,
# printing what each sample holds.
# Usage: scripts/run-sample.sh [FILE.bmp...]   (default: samples/*.bmp)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# Preset release; BUILD_DIR puts its build elsewhere.
build=${BUILD_DIR:-build/release}
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
bmpread=$build/host/bmpread
if [ $# -eq 0 ]; then
  set -- samples/*.bmp
fi
out=${OUT_DIR:-$build/samples-png}
"$bmpread" info "$@"
echo
"$bmpread" convert -j "$(nproc)" -o "$out" "$@"
echo "PNG files in $out/"
