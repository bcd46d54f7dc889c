#!/usr/bin/env bash
# gdk-pixbuf-thumbnailer, with a loaders cache of only our loader, makes a
# thumbnail of a sample and fails cleanly on a broken copy of it.
# Usage: thumbnailer.sh CACHE SAMPLE [PRELOAD]
set -euo pipefail
cache=$1 sample=$2 preload=${3:-}
export GDK_PIXBUF_MODULE_FILE=$cache
if [ -n "$preload" ]; then
  export LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A PNG's width and height are big-endian at bytes 16 and 20.
png_size() {
  od -An -tu1 -j16 -N8 "$1" |
    awk '{ printf "%d x %d\n", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8 }'
}

gdk-pixbuf-thumbnailer -s 32 "$sample" "$work/thumb.png"
size=$(png_size "$work/thumb.png")
echo "thumbnail $size"
[ "$size" = "32 x 24" ]

head -c 300 "$sample" >"$work/broken.bmp"
if gdk-pixbuf-thumbnailer -s 32 "$work/broken.bmp" "$work/broken.png" 2>"$work/err"; then
  echo "a broken file gave a thumbnail" >&2
  exit 1
fi
cat "$work/err"
[ ! -e "$work/broken.png" ]
grep -q "Unexpected End of BMP File reached." "$work/err"
echo "the thumbnailer works through the loader"
