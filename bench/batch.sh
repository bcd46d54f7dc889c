#!/usr/bin/env bash
# Batches of small files and one large file: bmpread convert with its default
# options against Pillow in 15 processes and ImageMagick's mogrify, and the
# large file against an older bmpread (bench/batch.py).
# Usage: bench/batch.sh BUILD_DIR [BMPREAD_BEFORE]
#   BUILD_DIR: a Release build with TWDL_BUILD_BENCH=ON (bench/run.sh's);
#   BATCH_ROUNDS (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
before=${2:-}
data=$build/bench-data
mkdir -p "$data"
[ -e "$data/rgb24.bmp" ] || "$build/bench/twdl_bench_gen" "$data" rgb24 >/dev/null
/usr/bin/python3 bench/batch.py "$build/host/bmpread" "$build/bench-batch" "$data/rgb24.bmp" \
  ${before:+"$before"}
