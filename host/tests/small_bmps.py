#!/usr/bin/env python3
"""Small BMP files for the tests that run bmpread many times, and a check of
the PNG written for one of them.

  small_bmps.py write WIDTH HEIGHT BITS FILE...
      writes each FILE: an uncompressed bottom-up BMP with a 40-byte header,
      24 bits a pixel or 8 with a 256-colour palette; the pixels differ from
      file to file
  small_bmps.py check BMP PNG [BMP PNG]...
      decodes each PNG (every chunk's CRC, the zlib stream, the row filters; 8-bit
      RGB, RGBA or palette) and exits 1 unless each holds the pixels of its
      BMP (one this script wrote)
  small_bmps.py signatures PNG...
      exits 1 unless every PNG starts with the PNG signature and IHDR and
      ends with IEND
"""
import struct
import sys
import zlib


def write_bmp(path, width, height, bits, seed):
    if bits == 24:
        palette = b""
        row_bytes = width * 3
    elif bits == 8:
        palette = b"".join(bytes(((i * 5 + seed) & 255, 255 - i, (i * 7) & 255, 0))
                           for i in range(256))
        row_bytes = width
    else:
        raise SystemExit(f"small_bmps.py: {bits} bits a pixel is not written here")
    stride = (row_bytes + 3) & ~3
    data = bytearray()
    for y in range(height):
        row = bytearray()
        for x in range(width):
            if bits == 24:
                row += bytes(((x * 7 + y * 13 + seed) & 255, (x * 3 + seed * 5) & 255,
                              (y * 11 + x) & 255))
            else:
                row.append((x + y * 3 + seed) & 255)
        data += row + bytes(stride - row_bytes)
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 0, len(data), 2835, 2835,
                       256 if bits == 8 else 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + palette + data)


def bmp_pixels(path):
    """(width, height, RGB rows top first) of a file write_bmp wrote."""
    blob = open(path, "rb").read()
    offset, = struct.unpack_from("<I", blob, 10)
    width, height, _, bits = struct.unpack_from("<iiHH", blob, 18)
    row_bytes = width * 3 if bits == 24 else width
    stride = (row_bytes + 3) & ~3
    palette = blob[54:offset]
    rows = []
    for y in range(height):
        stored = blob[offset + (height - 1 - y) * stride:][:row_bytes]
        if bits == 24:
            rows.append(b"".join(bytes((stored[i + 2], stored[i + 1], stored[i]))
                                 for i in range(0, row_bytes, 3)))
        else:
            rows.append(b"".join(bytes((palette[4 * v + 2], palette[4 * v + 1], palette[4 * v]))
                                 for v in stored))
    return width, height, rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png_pixels(path):
    """(width, height, RGB rows top first) of an 8-bit PNG; raises on damage."""
    blob = open(path, "rb").read()
    if blob[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    at = 8
    chunks = []
    while at < len(blob):
        length, kind = struct.unpack_from(">I4s", blob, at)
        body = blob[at + 8:at + 8 + length]
        crc, = struct.unpack_from(">I", blob, at + 8 + length)
        if len(body) != length or zlib.crc32(kind + body) != crc:
            raise ValueError(f"chunk {kind!r} is damaged")
        chunks.append((kind, body))
        at += 12 + length
    if not chunks or chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        raise ValueError("not IHDR ... IEND")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    channels = {2: 3, 3: 1, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise ValueError(f"depth {depth}, colour type {colour}, interlace {interlace}")
    palette = b"".join(body for kind, body in chunks if kind == b"PLTE")
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    row_bytes = width * channels
    if len(raw) != height * (row_bytes + 1):
        raise ValueError(f"{len(raw)} bytes of rows for {width} x {height}")
    previous = bytearray(row_bytes)
    rows = []
    for y in range(height):
        kind = raw[y * (row_bytes + 1)]
        line = bytearray(raw[y * (row_bytes + 1) + 1:(y + 1) * (row_bytes + 1)])
        for i in range(row_bytes):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            predictor = {0: 0, 1: a, 2: b, 3: (a + b) // 2, 4: paeth(a, b, c)}.get(kind)
            if predictor is None:
                raise ValueError(f"row {y}: filter {kind}")
            line[i] = (line[i] + predictor) & 255
        previous = line
        if colour == 2:
            rows.append(bytes(line))
        elif colour == 6:
            if any(line[i + 3] != 255 for i in range(0, row_bytes, 4)):
                raise ValueError("not opaque")
            rows.append(b"".join(bytes(line[i:i + 3]) for i in range(0, row_bytes, 4)))
        else:
            if max(line) * 3 + 3 > len(palette):
                raise ValueError("an index past the palette")
            rows.append(b"".join(palette[3 * v:3 * v + 3] for v in line))
    return width, height, rows


def main(argv):
    if len(argv) >= 5 and argv[0] == "write":
        width, height, bits = int(argv[1]), int(argv[2]), int(argv[3])
        for seed, path in enumerate(argv[4:]):
            write_bmp(path, width, height, bits, seed)
        return 0
    if len(argv) >= 3 and len(argv) % 2 == 1 and argv[0] == "check":
        bad = 0
        for bmp, png in zip(argv[1::2], argv[2::2]):
            try:
                got = png_pixels(png)
            except (ValueError, struct.error, zlib.error, OSError) as e:
                print(f"{png}: not a readable PNG: {e}", file=sys.stderr)
                bad += 1
                continue
            if got != bmp_pixels(bmp):
                print(f"{png}: not the pixels of {bmp}", file=sys.stderr)
                bad += 1
        return 1 if bad else 0
    if len(argv) >= 2 and argv[0] == "signatures":
        bad = 0
        for path in argv[1:]:
            blob = open(path, "rb").read()
            if (blob[:16] != b"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"
                    or blob[-12:] != b"\0\0\0\0IEND\xaeB`\x82"):
                print(f"{path}: not a whole PNG ({len(blob)} bytes)", file=sys.stderr)
                bad += 1
        return 1 if bad else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
