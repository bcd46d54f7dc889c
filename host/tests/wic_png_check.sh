#!/usr/bin/env bash
# Decodes every PNG that the Windows build wrote with libpng outside Windows
# and compares it with the pixels (and alpha values, where written) beside it.
# Usage: wic_png_check.sh DIR BUILD_DIR
set -euo pipefail
dir=$1
decoder=$2/png_pixels
here=$(dirname "$0")
cc -O1 -o "$decoder" "$here/png_pixels.c" $(pkg-config --cflags --libs libpng)
count=0
for png in "$dir"/*.png; do
  alpha=${png%.png}.alpha
  [ -e "$alpha" ] || alpha=
  "$decoder" "$png" "${png%.png}.rgb" ${alpha:+"$alpha"}
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "no PNG files in $dir" >&2; exit 1; }
echo "$count PNG files decode to their pixels"
