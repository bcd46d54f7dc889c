#!/usr/bin/env bash
# BMP files that ImageMagick writes, in every form it offers, read by bmpread
# with both modules: the pixels (and alpha) of the PNG bmpread writes must be
# those ImageMagick reads back from its own file. The described module must
# read the forms it knows and refuse the others; the extended one reads all.
# Channels narrower than 8 bits are compared in their stored bits:
# ImageMagick widens a 4-bit value v to v * 16, bmpread to v * 17 (the full
# range, as 0xF is 255).
# Usage: imagemagick_files.sh BMPREAD
set -euo pipefail
bmpread=$1
convert=convert
command -v magick >/dev/null && convert=magick
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A picture with smooth ramps, hard edges and a varying alpha channel.
"$convert" -size 37x23 gradient:'#ff2000-#0030ff' \( -size 37x23 xc:black -fill white \
  -draw 'rectangle 5,3 20,17' -blur 0x1 \) -compose multiply -composite \
  \( -size 37x23 gradient:white-'#202020' -rotate 90 -resize '37x23!' \) -alpha off \
  -compose copy_opacity -composite source.png
"$convert" source.png -alpha off opaque.png

# name, extended only (1) or not (0), stored bits of red, green, blue and
# alpha, ImageMagick's arguments
cases=(
  "v5-32-alpha 1 8,8,8,8 source.png BMP:%"
  "v5-argb4444 1 4,4,4,4 source.png -define bmp:subtype=ARGB4444 BMP:%"
  "v5-argb1555 1 5,5,5,1 source.png -define bmp:subtype=ARGB1555 BMP:%"
  "v5-rgb565 1 5,6,5,8 opaque.png -define bmp:subtype=RGB565 BMP:%"
  "v5-rgb555 1 5,5,5,8 opaque.png -define bmp:subtype=RGB555 BMP:%"
  "v5-24 1 8,8,8,8 opaque.png BMP:%"
  "info-24 0 8,8,8,8 opaque.png BMP3:%"
  "info-8 0 8,8,8,8 opaque.png -colors 200 -type palette BMP3:%"
  "info-4 0 8,8,8,8 opaque.png -colors 14 -type palette BMP3:%"
  "info-1 0 8,8,8,8 opaque.png -monochrome BMP3:%"
  "info-rle8 0 8,8,8,8 opaque.png -colors 200 -type palette -compress RLE BMP3:%"
  "core-8 0 8,8,8,8 opaque.png -colors 200 -type palette BMP2:%"
  "core-24 0 8,8,8,8 opaque.png BMP2:%"
  "gray-8 0 8,8,8,8 opaque.png -colorspace gray -type grayscale BMP3:%"
)
python=/usr/bin/python3
[ -x "$python" ] || python=python3
# Whether two RGBA files agree in the stored bits of each channel.
same_stored_bits() {
  "$python" - "$@" <<'PY'
import sys
a = open(sys.argv[1], "rb").read()
b = open(sys.argv[2], "rb").read()
shifts = [8 - int(n) for n in sys.argv[3].split(",")]
if len(a) != len(b):
    sys.exit(1)
for i, (x, y) in enumerate(zip(a, b)):
    s = shifts[i % 4]
    if x >> s != y >> s:
        print("byte %d: ImageMagick %d, bmpread %d" % (i, x, y), file=sys.stderr)
        sys.exit(1)
PY
}
checked=0
for c in "${cases[@]}"; do
  read -r name extended_only bits source args <<<"$c"
  # shellcheck disable=SC2086
  "$convert" "$source" ${args//%/$name.bmp}
  "$convert" "$name.bmp" -depth 8 rgba:"$name.expected"
  for module in bmpx bmp; do
    if [ "$module" = bmp ] && [ "$extended_only" = 1 ]; then
      if "$bmpread" check --module bmp "$name.bmp" >"$name.err" 2>&1; then
        echo "$name: the described module reads a form it does not know" >&2
        exit 1
      fi
      grep -q "Unsupported BMP version." "$name.err" || {
        echo "$name: the described module refuses it with: $(cat "$name.err")" >&2
        exit 1
      }
      continue
    fi
    "$bmpread" convert -q --module "$module" "$name.bmp" "$name.$module.png"
    "$convert" "$name.$module.png" -depth 8 rgba:"$name.$module.rgba"
    if ! same_stored_bits "$name.expected" "$name.$module.rgba" "$bits"; then
      echo "$name ($module): bmpread's pixels differ from ImageMagick's" >&2
      "$bmpread" info "$name.bmp" >&2 || true
      exit 1
    fi
    checked=$((checked + 1))
  done
done
echo "ImageMagick's files: $checked conversions with ImageMagick's own pixels"
