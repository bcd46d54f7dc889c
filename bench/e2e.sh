#!/usr/bin/env bash
# End to end: bmpread convert against ImageMagick and Pillow, the same BMP
# files to PNG at zlib level 6 (RGB rows adaptively filtered, palette rows
# unfiltered), whole processes in interleaved rounds (bench/e2e.py).
# Usage: bench/e2e.sh BUILD_DIR (a Release build with TWDL_BUILD_BENCH=ON)
#   E2E_ROUNDS (default 5), BMPREAD_BEFORE (an older bmpread to run beside)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
data=$build/bench-data
out=$build/bench-e2e
mkdir -p "$data" "$out"
files=(rgb24 photo24 pal8 rle8 rle4)
"$build/bench/twdl_bench_gen" --reference "$data" "${files[@]}" >/dev/null
python=/usr/bin/python3  # Debian's, which has Pillow
"$python" bench/e2e.py "$build/host/bmpread" "$data" "$out" "${files[@]}"
echo
for f in "${files[@]}"; do
  "$python" bench/png_tools.py describe "$out/$f".{bmpread,imagemagick,pillow}.png
done
