#!/usr/bin/env bash
# End to end: bmpread convert against ImageMagick's convert and Pillow, the
# same BMP files to PNG at zlib level 6 with the same filter choice (libpng's
# adaptive choice per row for RGB, no filter for palette images, which is what
# bmpread and Pillow do by default), timed as whole processes with hyperfine.
# Usage: bench/e2e.sh BUILD_DIR (a Release build with TWDL_BUILD_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
data=$build/bench-data
out=$build/bench-e2e
mkdir -p "$data" "$out"
files=(rgb24 rle8 rle4)
"$build/bench/twdl_bench_gen" "$data" "${files[@]}" >/dev/null
# Debian's default policy has no room for an 8192 x 8192 image in memory.
export MAGICK_CONFIGURE_PATH=$PWD/bench/imagemagick
python=/usr/bin/python3  # Debian's, which has Pillow
for f in "${files[@]}"; do
  in=$data/$f.bmp
  if [ "$f" = rgb24 ]; then
    im=(5 "PNG24:$out/$f.imagemagick.png")
  else
    im=(0 "PNG8:$out/$f.imagemagick.png")
  fi
  hyperfine -N --style basic --runs 2 --export-json "$out/$f.json" \
    -n bmpread "$build/host/bmpread convert -q $in $out/$f.bmpread.png" \
    -n ImageMagick "convert $in -define png:compression-level=6 -define png:compression-filter=${im[0]} ${im[1]}" \
    -n Pillow "$python bench/pil_convert.py $in $out/$f.pillow.png"
done

echo
echo "| file | bmpread s | ImageMagick s | Pillow s | ImageMagick / bmpread | Pillow / bmpread |"
echo "|---|--:|--:|--:|--:|--:|"
for f in "${files[@]}"; do
  "$python" - "$out/$f.json" "$f" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
t = {name: runs[name]["mean"] for name in ("bmpread", "ImageMagick", "Pillow")}
def cell(name):
    return f"{t[name]:.2f} ± {runs[name]['stddev']:.2f}"
print(f"| {sys.argv[2]} | {cell('bmpread')} | {cell('ImageMagick')} | {cell('Pillow')} "
      f"| {t['ImageMagick'] / t['bmpread']:.2f} | {t['Pillow'] / t['bmpread']:.2f} |")
PY
done
echo
for f in "${files[@]}"; do
  "$python" bench/png_tools.py describe "$out/$f".{bmpread,imagemagick,pillow}.png
  for other in imagemagick pillow; do
    if "$python" bench/png_tools.py same "$out/$f.bmpread.png" "$out/$f.$other.png"; then
      echo "$f: $other gives the same pixels as bmpread"
    else
      echo "$f: $other gives other pixels than bmpread"
    fi
  done
done
