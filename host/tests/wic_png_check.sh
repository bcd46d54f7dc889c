#!/usr/bin/env bash
# Decodes every PNG that the Windows build wrote with libpng outside Windows
# and compares it with the pixels (and alpha values, where written) beside it.
# Usage: wic_png_check.sh DIR BUILD_DIR
set -euo pipefail
dir=$1
here=$(dirname "$0")
# A decoder of this run's own: two checks may share BUILD_DIR and run at once.
decoder=$(mktemp "$2/png_pixels.XXXXXX")
trap 'rm -f "$decoder"' EXIT
cc -O1 -o "$decoder" "$here/png_pixels.c" $(pkg-config --cflags --libs libpng)
count=0
for png in "$dir"/*.png; do
  alpha=${png%.png}.alpha
  [ -e "$alpha" ] || alpha=
  "$decoder" "$png" "${png%.png}.rgb" ${alpha:+"$alpha"}
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "no PNG files in $dir" >&2; exit 1; }
# A PNG written with a profile (NAME.icc beside it) holds it, unchanged, in
# an iCCP chunk right after IHDR.
profiles=0
for icc in "$dir"/*.icc; do
  [ -e "$icc" ] || continue
  python3 - "${icc%.icc}.png" "$icc" <<'END'
import struct, sys, zlib
png, want = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
types, at = [], 8
while at + 8 <= len(png):
    length, kind = struct.unpack('>I4s', png[at:at + 8])
    data = png[at + 8:at + 8 + length]
    types.append(kind)
    if kind == b'iCCP':
        name, rest = data.split(b'\0', 1)
        if not 1 <= len(name) <= 79 or rest[0] != 0 or zlib.decompress(rest[1:]) != want:
            sys.exit(sys.argv[1] + ': the iCCP chunk does not hold the profile')
    at += 12 + length
if types[:2] != [b'IHDR', b'iCCP']:
    sys.exit(sys.argv[1] + ': chunks ' + repr(types))
END
  profiles=$((profiles + 1))
done
echo "$count PNG files decode to their pixels, $profiles hold their profiles"
