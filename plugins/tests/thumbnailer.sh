#!/usr/bin/env bash
# gdk-pixbuf-thumbnailer, with the given loaders cache, makes a thumbnail of
# a sample, of the sample's shape, and fails cleanly on a broken copy of it
# with the module's text.
# Usage: thumbnailer.sh CACHE SAMPLE [PRELOAD]
set -euo pipefail
cache=$1 sample=$2 preload=${3:-}
export GDK_PIXBUF_MODULE_FILE=$cache
if [ -n "$preload" ]; then
  export LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Big-endian 32-bit fields of a PNG (width and height at bytes 16 and 20),
# little-endian ones of a BMP (at 18 and 22).
be32() { od -An -tu1 -j"$2" -N4 "$1" | awk '{ print $1*16777216+$2*65536+$3*256+$4 }'; }
le32() { od -An -tu1 -j"$2" -N4 "$1" | awk '{ print $4*16777216+$3*65536+$2*256+$1 }'; }

gdk-pixbuf-thumbnailer -s 32 "$sample" "$work/thumb.png"
width=$(be32 "$work/thumb.png" 16) height=$(be32 "$work/thumb.png" 20)
bmp_width=$(le32 "$sample" 18) bmp_height=$(le32 "$sample" 22)
echo "thumbnail $width x $height of $bmp_width x $bmp_height"
# The longer side is 32 pixels, the other in proportion (rounded either way).
awk -v w="$width" -v h="$height" -v bw="$bmp_width" -v bh="$bmp_height" 'BEGIN {
  long = bw >= bh ? w : h; short = bw >= bh ? h : w
  exact = 32 * (bw >= bh ? bh / bw : bw / bh)
  exit !(long == 32 && short >= exact - 1 && short <= exact + 1)
}'

head -c 300 "$sample" >"$work/broken.bmp"
if gdk-pixbuf-thumbnailer -s 32 "$work/broken.bmp" "$work/broken.png" 2>"$work/err"; then
  echo "a broken file gave a thumbnail" >&2
  exit 1
fi
cat "$work/err"
[ ! -e "$work/broken.png" ]
grep -q "Unexpected End of BMP File reached." "$work/err"
echo "the thumbnailer works through the loader"
