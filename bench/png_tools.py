"""PNG facts for the end-to-end benchmark.

png_tools.py describe FILE.png...  bit depth, colour type, zlib level and the
                                   filter of each row, counted
png_tools.py same A.png B.png      exit 0 when both hold the same RGB pixels
"""
import collections
import struct
import sys
import zlib


def describe(path):
    data = open(path, "rb").read()
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width, height, depth, colour = header[:4]
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    row = (width * channels * depth + 7) // 8 + 1
    stream = b"".join(idat)
    raw = zlib.decompress(stream)
    filters = collections.Counter(raw[y * row] for y in range(height))
    names = {0: "none", 1: "sub", 2: "up", 3: "average", 4: "paeth"}
    counted = ", ".join(f"{names[f]} {n}" for f, n in sorted(filters.items()))
    # FLEVEL of the zlib header: 0 fastest ... 2 default (level 6) ... 3 maximum
    print(f"{path}: {width}x{height}, depth {depth}, colour type {colour}, "
          f"zlib FLEVEL {stream[1] >> 6}, row filters: {counted}, {len(data)} bytes")


def same(a, b):
    from PIL import Image
    Image.MAX_IMAGE_PIXELS = None
    return Image.open(a).convert("RGB").tobytes() == Image.open(b).convert("RGB").tobytes()


if __name__ == "__main__":
    if sys.argv[1] == "describe":
        for p in sys.argv[2:]:
            describe(p)
    else:
        sys.exit(0 if same(sys.argv[2], sys.argv[3]) else 1)
