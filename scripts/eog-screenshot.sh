#!/usr/bin/env bash
# Opens a BMP file in eog (GNOME's image viewer) under Xvfb, with gdk-pixbuf's
# BMP loader replaced by ours, and takes a screenshot of the screen.
# Usage: scripts/eog-screenshot.sh [FILE.bmp [OUT.png]]   (preset plain; build dir: $BUILD_DIR or build/plain)
# Without a FILE it shows a 2-bit image, which gdk-pixbuf's own loader
# refuses: an image on the screen is then ours. Needs eog, xvfb, imagemagick.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/plain}
out=${2:-docs/eog-screenshot.png}
bash scripts/deps.sh eog xvfb imagemagick dbus
cmake --preset plain -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target pixbufloader_twdl_bmp twdl_bmp twdl_bmpx >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

file=${1:-}
if [ -z "$file" ]; then
  file=$work/bands.bmp
  # 320 x 200, 2 bits a pixel: diagonal bands of four colours, bottom-up.
  /usr/bin/python3 - "$file" <<'PY'
import struct, sys
w, h = 320, 200
stride = (2 * w + 31) // 32 * 4
palette = [(40, 40, 160), (60, 170, 230), (250, 200, 60), (240, 240, 240)]
rows = b""
for y in range(h - 1, -1, -1):
    row = bytearray(stride)
    for x in range(w):
        v = ((x + y) // 25) % 4
        row[x // 4] |= v << (6 - 2 * (x % 4))
    rows += bytes(row)
pal = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
off = 14 + 40 + len(pal)
info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 2, 0, len(rows), 2835, 2835, 4, 0)
head = b"BM" + struct.pack("<IHHI", off + len(rows), 0, 0, off)
open(sys.argv[1], "wb").write(head + info + pal + rows)
PY
fi

# Every loader of the system but its own BMP loader, and ours.
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
loaders=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
mapfile -t others < <(find "$loaders" -name 'libpixbufloader-*.so' ! -name 'libpixbufloader-bmp.so')
"$query" "${others[@]}" "$PWD/$build/plugins/loaders/libpixbufloader-twdl-bmp.so" >"$work/loaders.cache"
grep -q 'libpixbufloader-twdl-bmp.so"' "$work/loaders.cache"

export GDK_PIXBUF_MODULE_FILE=$work/loaders.cache HOME=$work XDG_RUNTIME_DIR=$work
mkdir -p "$(dirname "$out")"
xvfb-run -a -s "-screen 0 640x480x24" dbus-run-session -- bash -c '
  eog --new-instance "$1" 2>"$3/eog.log" &
  viewer=$!
  sleep 6
  import -window root "$2"
  kill "$viewer"
' _ "$file" "$out" "$work"
echo "screenshot: $out"
