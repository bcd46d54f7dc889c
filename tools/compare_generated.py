#!/usr/bin/python3
"""Generated BMP files read by bmpread (both modules), by this tree's
gdk-pixbuf loader and by other readers, every result compared with the
pixels the generator meant.

  /usr/bin/python3 tools/compare_generated.py [--count N] [--seed S] [--jobs J]
      [--bmpread PATH] [--readers LIST] [--strips LIST] [--keep DIR] [--show N]

Writes N files (default 3000, seed 1: the same files every run) of random
but valid parameters: every header size (12; OS/2 2.x of 16 to 64 bytes; 40,
52, 56, 108, 124), 1, 2, 4, 8, 16, 24, 32 and 64 bits a pixel, palettes
shorter or longer than the bit count allows (colours used 0, set, or more
than any palette holds), entries whose fourth byte is set, colour tables
beside 16- to 32-bit pixels, gaps before the pixels and bytes after them,
top-down rows, widths of 1 to 67 and a few past 512, RLE8, RLE4 and 24-bit
run codes with deltas, ends of line (rows left short or empty), early ends
and odd absolute runs, bit fields of any contiguous masks (in the header or
after a 40-byte one, alpha or none, a channel of no bits), mask fields that
compression 0 leaves unused, wrong or zero image and file sizes, Huffman 1D
rows (make-up and extended codes, ends of line with fill bits or none),
embedded PNG and JPEG streams, bitmap arrays (of up to three bitmaps and an icon
that must not be chosen), and files cut inside their pixels, which must
fail. Each file's intended RGBA pixels are the truth; pixels that the format
leaves undefined (skipped by a delta or an end of line, indices past the
palette) are not compared. A JPEG's truth is libjpeg's decoding through
Pillow.

Readers (--readers, default all): bmpx and bmp (the extended and the
described module through bmpread convert to PAM; bmp must refuse the forms
it does not know, and answer as bmpx, every pixel, on those it does), each
again with bmpread --strip of each of --strips (default "default,1,3"),
bmpx.png (bmpread's PNG), bmpx.digest (info --digest against the truth's
SHA-256), bmpx.window (random --rows and --window of each file, against
those pixels of the truth; a cut file may give the rows it holds), loader
(plugins' gdk-pixbuf loader in the build tree), qt-plugin (plugins' Qt
plugin, through plugins/tests/toolkit_reader_report: the RGB digest, no
alpha; a cut file is read as far as it goes, so not compared), pillow,
magick (ImageMagick's convert), gdk (the system's gdk-pixbuf loader), qt
(Qt's own reader, as qt-plugin). A reader whose library is missing is left
out; pillow needs python3-pil, gdk and loader python3-gi and
gir1.2-gdkpixbuf-2.0, and the tool python3-numpy.

Prints, for each reader, how many files it read as meant, and each class
of disagreement with the forms it happened on and a few files. --keep DIR
keeps the files, the outputs and a JSON line per file (results.jsonl).

Not a test: the other readers differ from the truth by design or by fault,
and the counts move with their versions. What they did at seed 1: all three
refused 2-bit pixels, alpha bit fields, 64-bit pixels, 24-bit runs,
Huffman 1D, embedded streams, bitmap arrays and (gdk-pixbuf most of them,
Pillow only past 256) more colours used than the bit count allows; Pillow
and gdk-pixbuf OS/2 2.x headers other than 64 bytes, Pillow 52- and 56-byte
headers and most bit fields, ImageMagick a bfSize other than the file's
size, gdk-pixbuf top-down run-length files (which the module refuses too,
and ImageMagick reads). They widened 5- and 6-bit channels by shifting
(within 8 of v * 255 / (2^n - 1)). ImageMagick took the fourth byte of
32-bit pixels without bit fields as alpha, read a fourth mask after 52-byte
headers, scaled other mask widths its own way and read 3-byte palette
entries behind 64-byte OS/2 headers; gdk-pixbuf ignored bfOffBits (gaps,
palettes shorter than declared), made run-length files RGBA with skipped
pixels transparent, read cut files without an error and dropped some 16-bit
alpha masks; Pillow 9.4 read a delta's two bytes twice, took odd RLE4
absolute runs a byte short, padded absolute runs to even file positions
rather than to the codes' own, and skipped no row at an end of line that
starts one (ImageMagick and gdk-pixbuf skip it, as the module does).
The Qt plugin takes only files that start with "BM", so Qt's own reader
gets the bitmap arrays, and refuses them.
"""
import argparse
import collections
import json
import math
import multiprocessing
import os
import random
import shutil
import struct
import subprocess
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BMPREAD = os.path.join(HERE, "..", "build", "plain", "host", "bmpread")

# The sizes found in practice first; others of 16 to 64 bytes hold the 40-byte
# fields as far as they reach.
OS2_SIZES = [16, 64, 20, 24, 36, 48, 18, 22, 30, 42, 46, 60]


def scale(v, n):
    """A channel value of n bits widened to 8: v * 255 / (2^n - 1), rounded."""
    top = (1 << n) - 1
    return (2 * v * 255 + top) // (2 * top)


def mask_shift_width(mask):
    if mask == 0:
        return 0, 0
    shift = (mask & -mask).bit_length() - 1
    return shift, bin(mask).count("1")


def srgb8(linear):
    x = min(max(linear, 0.0), 1.0)
    y = 12.92 * x if x <= 0.0031308 else 1.055 * x ** (1 / 2.4) - 0.055
    return int(math.floor(y * 255 + 0.5))


class Case:
    """One generated file: its bytes, the intended pixels and how it was made."""

    def __init__(self):
        self.tags = {}
        self.alpha = False
        self.rgba = None
        self.defined = None
        self.described = False  # whether the 40- and 12-byte module reads it
        self.data = b""
        self.expect_failure = False

    def form(self):
        t = self.tags
        name = "h%d/%db/c%d" % (t["header"], t["bits"], t["compression"])
        if "array" in t:
            name = "array:" + name
        if "cut_at" in t:
            name = "cut:" + name
        return name


def pack_indices(rows, bits, width):
    out = []
    stride = (bits * width + 31) // 32 * 4
    for row in rows:
        acc = 0
        n = 0
        b = bytearray()
        for v in row:
            acc = (acc << bits) | v
            n += bits
            if n == 8:
                b.append(acc)
                acc = n = 0
        if n:
            b.append(acc << (8 - n))
        out.append(bytes(b) + bytes(stride - len(b)))
    return out


def random_masks(rng, bits, with_alpha):
    """Contiguous, non-overlapping masks (red, green, blue, alpha) within bits."""
    presets16 = [(0xF800, 0x07E0, 0x001F, 0), (0x7C00, 0x03E0, 0x001F, 0x8000),
                 (0x0F00, 0x00F0, 0x000F, 0xF000), (0x7C00, 0x03E0, 0x001F, 0),
                 (0x00E0, 0x001C, 0x0003, 0), (0x001F, 0x07E0, 0xF800, 0)]
    presets32 = [(0xFF0000, 0xFF00, 0xFF, 0xFF000000), (0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000),
                 (0xFF, 0xFF00, 0xFF0000, 0xFF000000), (0xFF000000, 0xFF0000, 0xFF00, 0xFF),
                 (0xFFFF0000, 0xFFFF, 0, 0)]
    if rng.random() < 0.3:
        m = list(rng.choice(presets16 if bits == 16 else presets32))
    else:
        count = 4 if with_alpha else 3
        while True:
            top = 8 if bits == 16 else rng.choice([12, 16, 32])
            widths = [rng.randint(1, top) for _ in range(count)]
            if rng.random() < 0.06:
                widths[rng.randrange(3)] = 0
            if sum(widths) <= bits:
                break
        order = list(range(count))
        rng.shuffle(order)
        spare = bits - sum(widths)
        pos = 0
        m = [0, 0, 0, 0]
        for k in order:
            gap = rng.randint(0, spare)
            spare -= gap
            pos += gap
            m[k] = ((1 << widths[k]) - 1) << pos if widths[k] else 0
            pos += widths[k]
    if not with_alpha:
        m[3] = 0
    return m


def rle_codes(rng, rows_bottom_up, width, kind, events):
    """Run-length codes for index rows (or BGR triples for kind 24), bottom
    row first, with random runs, absolute runs, deltas and early ends of line.
    Returns the codes and which pixels they define; adds the codes' unusual
    events to the set `events`."""
    height = len(rows_bottom_up)
    defined = [[False] * width for _ in range(height)]
    out = bytearray()

    def value(v):
        return bytes(v) if kind == 24 else bytes([v])

    y = 0
    x = 0
    while y < height:
        row = rows_bottom_up[y]
        if x >= width or rng.random() < 0.03:
            # End of line; a row may be left short, or hold no pixel.
            if x < width:
                events.add("empty row" if x == 0 else "short row")
            if y == height - 1:
                if rng.random() < 0.5:
                    out += b"\0\0"
                break
            out += b"\0\0"
            y += 1
            x = 0
            continue
        if rng.random() < 0.01:
            events.add("early end")
            break  # end of bitmap before the last row
        r = rng.random()
        left = width - x
        if r < 0.06:
            dx = rng.randint(0, min(left - (1 if rng.random() < 0.9 else 0), 255))
            dy = rng.randint(0, min(height - 1 - y, 3))
            if dx == 0 and dy == 0:
                continue
            events.add("delta" if x + dx < width else "delta to row end")
            out += bytes([0, 2, dx, dy])
            x += dx
            y += dy
            continue
        if r < 0.45 and left >= 3:
            n = rng.randint(3, min(left, 255))
            seg = row[x:x + n]
            if kind == 24:
                body = b"".join(bytes(v) for v in seg)
            elif kind == 4:
                body = bytes(pack_indices([seg], 4, n)[0][:(n + 1) // 2])
            else:
                body = bytes(seg)
            out += bytes([0, n]) + body + bytes(len(body) & 1)
            if len(body) & 1:
                events.add("odd absolute")
        else:
            if kind == 4:
                a, b = row[x], row[x + 1] if left > 1 else 0
                n = 1
                while n < min(left, 255) and row[x + n] == (a if n % 2 == 0 else b):
                    n += 1
                n = rng.randint(1, n)
                out += bytes([n, a << 4 | b])
            else:
                n = 1
                while n < min(left, 255) and row[x + n] == row[x]:
                    n += 1
                n = rng.randint(1, n)
                out += bytes([n]) + value(row[x])
        for i in range(x, x + n):
            defined[y][i] = True
        x += n
    out += b"\0\1"
    return bytes(out), defined


def make_plain(rng, headers=None, size=None):
    """A file of stored rows or run-length codes behind any header (one of
    `headers`), of random size or (width, height) `size`."""
    c = Case()
    r = rng.random()
    if headers:
        header = rng.choice(headers)
    elif r < 0.10:
        header = 12
    elif r < 0.25:
        header = rng.choice(OS2_SIZES[:2] * 6 + OS2_SIZES[2:])
    elif r < 0.55:
        header = 40
    else:
        header = rng.choice([52, 56, 108, 124])
    os2 = 16 <= header <= 64 and header not in (40, 52, 56)
    windows = header >= 40 and not os2
    choices = [1, 2, 4, 8, 24]
    if header != 12:
        choices += [16, 32] * 2
    if windows:
        choices += [64] if rng.random() < 0.15 else []
    bits = rng.choice(choices)
    compression = 0
    if bits in (4, 8) and header >= 20 and rng.random() < 0.45:
        compression = 2 if bits == 4 else 1
    if bits == 24 and os2 and header >= 20 and rng.random() < 0.35:
        compression = 4
    if bits in (16, 32) and windows and rng.random() < 0.7:
        compression = rng.choice([3, 3, 6])
    width = rng.randint(1, 67)
    height = rng.randint(1, 40)
    if rng.random() < 0.04:
        # Past the conversions' chunks of 512 pixels.
        width, height = rng.randint(500, 1100), rng.randint(1, 3)
    if size:
        width, height = size
    run_length = compression in (1, 2) or (os2 and compression == 4)
    top_down = header != 12 and rng.random() < (0.3 if windows else 0.1)
    if run_length and rng.random() < 0.9:
        top_down = False
    c.tags = dict(header=header, bits=bits, compression=compression, width=width, height=height,
                  top_down=top_down)

    rgba = np.zeros((height, width, 4), np.uint8)
    rgba[..., 3] = 255
    defined = np.ones((height, width), bool)

    # Palette.
    palette_bytes = b""
    clr_used = 0
    entry = 3 if header == 12 else 4
    palette = []
    if bits <= 8:
        cap = 1 << bits
        mode = rng.choice(["full", "full", "used", "short", "more", "large"])
        if header == 12 and mode in ("used", "more", "large"):
            mode = "short"
        stored, valid = cap, cap
        if mode == "full":
            clr_used = rng.choice([0, cap])
        elif mode == "used":
            stored = valid = clr_used = rng.randint(1, cap)
        elif mode == "short":
            stored = valid = rng.randint(1, cap)
        elif mode == "more":
            clr_used = valid = rng.randint(1, cap)
            stored = rng.randint(clr_used, cap + 8)
        else:
            stored = clr_used = cap + rng.randint(1, 20)
            if rng.random() < 0.3:
                # More colours declared than stored, or than any palette holds.
                stored, clr_used = cap, rng.choice([cap + 1, 1000, 0x7FFFFFFF, 0xFFFFFFFF])
        if header < 36 and os2:
            # No colours-used field: the palette is as long as the bit count allows.
            if mode in ("used", "more", "large"):
                mode, clr_used = "short", 0
                stored = valid = rng.randint(1, cap)
        c.tags["palette"] = mode
        palette = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(stored)]
        reserved = rng.random() < 0.2  # the fourth byte of an entry is not alpha
        palette_bytes = b"".join(
            bytes(p) + (bytes([rng.randrange(256) if reserved else 0]) if entry == 4 else b"")
            for p in palette)
        outside = rng.random() < 0.05 and valid < cap
        c.tags["outside"] = outside
        index_rows = [[rng.randrange(cap if outside else valid) for _ in range(width)]
                      for _ in range(height)]
        # Long runs make the run-length codes' encoded runs.
        if run_length and rng.random() < 0.7:
            for row in index_rows:
                for x in range(1, width):
                    if rng.random() < 0.6:
                        row[x] = row[x - 1]
        for y in range(height):
            for x in range(width):
                v = index_rows[y][x]
                if v < valid:
                    b, g, r_ = palette[v]
                    rgba[y, x, :3] = (r_, g, b)
                else:
                    defined[y, x] = False
    elif header != 12 and rng.random() < 0.12:
        # A colour table beside pixels that do not index it.
        clr_used = rng.choice([rng.randint(1, 40), 256])
        palette_bytes = bytes(rng.randrange(256) for _ in range(4 * clr_used))
        c.tags["palette"] = "table"
        if rng.random() < 0.3:
            palette_bytes = b""  # declared, not stored: bfOffBits says where the pixels are
            c.tags["palette"] = "table absent"

    # Masks.
    masks = None
    if compression in (3, 6) and bits in (16, 32):
        alpha_field = header == 40 and compression == 6 or header >= 56
        masks = random_masks(rng, bits, alpha_field and rng.random() < 0.6)
        c.tags["masks"] = ["%#x" % m for m in masks]
        c.alpha = masks[3] != 0

    # Pixels, stored bottom row first unless top-down.
    rows_top = []  # stored bytes of each row, top row first
    events = set()
    codes = b""
    stride = (bits * width + 31) // 32 * 4
    if bits <= 8 and not run_length:
        rows_top = pack_indices(index_rows, bits, width)
    elif bits <= 8:
        kind = 8 if compression == 1 else 4
        order = 1 if top_down else -1
        codes, rle_defined = rle_codes(rng, index_rows[::order], width, kind, events)
        defined &= np.array(rle_defined[::order], bool)
    elif bits == 24:
        pix = [[tuple(rng.randrange(256) for _ in range(3)) for _ in range(width)]
               for _ in range(height)]
        if run_length and rng.random() < 0.7:
            for row in pix:
                for x in range(1, width):
                    if rng.random() < 0.6:
                        row[x] = row[x - 1]
        for y in range(height):
            for x in range(width):
                b, g, r_ = pix[y][x]
                rgba[y, x, :3] = (r_, g, b)
        if run_length:
            order = 1 if top_down else -1
            codes, rle_defined = rle_codes(rng, pix[::order], width, 24, events)
            defined &= np.array(rle_defined[::order], bool)
        else:
            rows_top = [b"".join(bytes(p) for p in row) + bytes(stride - 3 * width)
                        for row in pix]
    elif bits in (16, 32):
        use = masks if masks is not None else (
            [0x7C00, 0x3E0, 0x1F, 0] if bits == 16 else [0xFF0000, 0xFF00, 0xFF, 0])
        sw = [mask_shift_width(m) for m in use]
        for y in range(height):
            row = bytearray()
            for x in range(width):
                word = rng.getrandbits(bits)
                row += word.to_bytes(bits // 8, "little")
                for k in range(4):
                    shift, n = sw[k]
                    if n:
                        rgba[y, x, k] = scale((word >> shift) & ((1 << n) - 1), n)
                    elif k < 3:
                        rgba[y, x, k] = 0
            rows_top.append(bytes(row) + bytes(stride - len(row)))
    else:  # 64 bits
        c.alpha = True
        for y in range(height):
            row = bytearray()
            for x in range(width):
                vals = [rng.randint(-2000, 10000) if rng.random() < 0.2 else rng.randint(0, 8192)
                        for _ in range(4)]
                row += struct.pack("<4h", *vals)
                b, g, r_, a = (v / 8192 for v in vals)
                rgba[y, x] = (srgb8(r_), srgb8(g), srgb8(b),
                              int(math.floor(min(max(a, 0.0), 1.0) * 255 + 0.5)))
            rows_top.append(bytes(row))
    if not c.alpha:
        rgba[..., 3] = 255

    pixels = codes if run_length else b"".join(rows_top if top_down else rows_top[::-1])
    if events:
        c.tags["events"] = sorted(events)

    # Info header: the 40-byte fields as far as the header reaches.
    size_image = len(pixels)
    r = rng.random()
    if r < 0.25:
        size_image = 0
    elif r < 0.35:
        size_image = rng.choice([1, len(pixels) // 2, len(pixels) + 100, 0xFFFF])
    c.tags["size_image"] = "right" if size_image == len(pixels) else str(size_image)
    if header == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
    else:
        h = -height if top_down else height
        body = struct.pack("<IiiHHIIiiII", header, width, h, 1, bits, compression, size_image,
                           rng.choice([0, 2835, 3780]), rng.choice([0, 2835, 3780]),
                           clr_used, rng.choice([0, 0, clr_used]))
        extra = bytearray(124 - 40)
        if windows and header > 40:
            if masks is not None:
                struct.pack_into("<4I", extra, 0, *masks)
            elif rng.random() < 0.3:
                # Mask fields that compression 0 does not use.
                struct.pack_into("<4I", extra, 0, 0xF800, 0x7E0, 0x1F, 0xFF000000)
        if windows and header >= 108:
            cs = rng.choice([0x73524742, 0x57696E20, 0])
            struct.pack_into("<I", extra, 16, cs)
            for k in range(9):
                struct.pack_into("<I", extra, 20 + 4 * k, rng.randrange(1 << 30))
            struct.pack_into("<3I", extra, 56, 0x10000, 0x10000, 0x10000)
            if header == 124:
                struct.pack_into("<I", extra, 68, 4)
        if os2 and header == 64 and rng.random() < 0.5:
            struct.pack_into("<HHHHII", extra, 0, 0, 0, 0, rng.randint(0, 4), 0, 0)
        info = (body + bytes(extra))[:header]
    after = b""
    if header == 40 and masks is not None:
        after = struct.pack("<%dI" % (4 if compression == 6 else 3),
                            *masks[:4 if compression == 6 else 3])
    gap = b""
    if rng.random() < 0.2:
        gap = bytes(rng.randrange(256) for _ in range(rng.randint(1, 40)))
        c.tags["gap"] = len(gap)
    trailer = b""
    if rng.random() < 0.1:
        trailer = bytes(rng.randrange(256) for _ in range(rng.randint(1, 30)))
        c.tags["trailer"] = len(trailer)
    off_bits = 14 + len(info) + len(after) + len(palette_bytes) + len(gap)
    total = off_bits + len(pixels) + len(trailer)
    bf_size = total if rng.random() < 0.85 else rng.choice([0, total + 7, 1234])
    c.data = (struct.pack("<2sIHHI", b"BM", bf_size, 0, 0, off_bits) + info + after +
              palette_bytes + gap + pixels + trailer)
    c.head = info + after + palette_bytes + gap
    c.pixels = pixels
    c.rgba = rgba
    c.defined = defined
    c.described = header in (12, 40) and bits in (1, 2, 4, 8, 24) and compression in (0, 1, 2)
    c.tags["file_size"] = len(c.data)
    return c


def png_stream(rng, width, height):
    """A PNG of random pixels and its RGBA pixels, whether it has alpha."""
    from PIL import Image
    mode = rng.choice(["RGB", "RGBA", "L", "LA", "P", "Ptrns", "1", "I;16", "Ltrns"])
    raw = np.array([[rng.getrandbits(32) for _ in range(width)] for _ in range(height)],
                   np.uint32)
    b = raw.view(np.uint8).reshape(height, width, 4).copy()
    rgba = np.full((height, width, 4), 255, np.uint8)
    alpha = False
    info = {}
    if mode in ("RGB", "RGBA"):
        im = Image.fromarray(b[..., :len(mode)], mode)
        rgba[..., :len(mode)] = b[..., :len(mode)]
        alpha = mode == "RGBA"
    elif mode in ("L", "Ltrns"):
        im = Image.fromarray(b[..., 0], "L")
        rgba[..., :3] = b[..., :1]
        if mode == "Ltrns":
            key = int(b[0, 0, 0])
            info["transparency"] = key
            rgba[..., 3] = np.where(b[..., 0] == key, 0, 255)
            alpha = True
    elif mode == "LA":
        im = Image.fromarray(b[..., :2], "LA")
        rgba[..., :3] = b[..., :1]
        rgba[..., 3] = b[..., 1]
        alpha = True
    elif mode in ("P", "Ptrns"):
        n = rng.randint(1, 256)
        pal = [rng.randrange(256) for _ in range(3 * n)]
        idx = (b[..., 0].astype(int) % n).astype(np.uint8)
        im = Image.fromarray(idx, "L").convert("P")
        im.putpalette(pal)
        p = np.array(pal, np.uint8).reshape(n, 3)
        rgba[..., :3] = p[idx]
        if mode == "Ptrns":
            t = [rng.randrange(256) for _ in range(rng.randint(1, n))]
            info["transparency"] = bytes(t)
            rgba[..., 3] = np.array(t + [255] * (256 - len(t)), np.uint8)[idx]
            alpha = True
    elif mode == "1":
        bits = b[..., 0] & 1
        im = Image.fromarray((bits * 255).astype(np.uint8), "L").convert("1")
        rgba[..., :3] = (bits * 255)[..., None]
    else:
        v = raw & 0xFFFF
        im = Image.frombytes("I;16", (width, height), v.astype("<u2").tobytes())
        rgba[..., :3] = (v >> 8).astype(np.uint8)[..., None]
    out = _bytes_io()
    im.save(out, "PNG", **info)
    return out.getvalue(), rgba, alpha, mode


def jpeg_stream(rng, width, height):
    """A JPEG of smooth colours, and the pixels libjpeg decodes from it."""
    from PIL import Image
    y, x = np.mgrid[0:height, 0:width]
    base = [rng.randrange(256) for _ in range(3)]
    step = [rng.randint(-6, 6) for _ in range(6)]
    chans = [(base[k] + step[k] * x + step[k + 3] * y) % 256 for k in range(3)]
    a = np.stack(chans, axis=2).astype(np.uint8)
    grey = rng.random() < 0.3
    im = Image.fromarray(a[..., 0] if grey else a, "L" if grey else "RGB")
    out = _bytes_io()
    im.save(out, "JPEG", quality=rng.choice([50, 85, 95]), progressive=rng.random() < 0.3,
            subsampling=rng.choice([0, 1, 2]))
    data = out.getvalue()
    back = Image.open(_bytes_io(data))
    rgba = np.asarray(back.convert("RGBA")).copy()
    return data, rgba, "JPEG " + back.mode


def _bytes_io(data=b""):
    import io
    return io.BytesIO(data)


def make_embedded(rng):
    """A PNG or JPEG stream behind a Windows header, bit count 0."""
    c = Case()
    header = rng.choice([40, 108, 124])
    width, height = rng.randint(1, 67), rng.randint(1, 40)
    png = rng.random() < 0.6
    if png:
        stream, rgba, c.alpha, kind = png_stream(rng, width, height)
    else:
        stream, rgba, kind = jpeg_stream(rng, width, height)
    compression = 5 if png else 4
    size_image = len(stream) if rng.random() < 0.7 else 0
    body = struct.pack("<IiiHHIIiiII", header, width, height, 1, 0, compression, size_image,
                       2835, 2835, 0, 0)
    info = (body + bytes(124))[:header]
    trailer = bytes(rng.randrange(256) for _ in range(rng.choice([0, 0, 9])))
    off_bits = 14 + header
    c.data = struct.pack("<2sIHHI", b"BM", off_bits + len(stream) + len(trailer), 0, 0,
                         off_bits) + info + stream + trailer
    c.rgba = rgba
    c.defined = np.ones((height, width), bool)
    c.tags = dict(header=header, bits=0, compression=compression, width=width, height=height,
                  stream=kind, size_image="right" if size_image else "0",
                  file_size=len(c.data))
    return c


def make_array(rng):
    """An OS/2 bitmap array of bitmaps and an icon; the truth is the bitmap of
    the most pixels, then of the most bits a pixel, then the first."""
    members = [make_plain(rng, [12, 16, 64, 40]) for _ in range(rng.randint(1, 3))]
    if len(members) > 1 and rng.random() < 0.3:
        # Two of one size: the bit count, then the order decides.
        t = members[1].tags
        members[0] = make_plain(rng, [12, 16, 64, 40], (t["width"], t["height"]))
    icon = rng.random() < 0.3
    elements = [(b"BM", m) for m in members]
    if icon:
        # Larger than any bitmap of the array, and never the one read.
        elements.insert(rng.randrange(len(elements) + 1),
                        (b"CI", make_plain(rng, [12, 40], (1200, 40))))
    offsets = []
    pos = 0
    for _, m in elements:
        offsets.append(pos)
        pos += 28 + len(m.head)
    pixel_at = []
    for _, m in elements:
        pixel_at.append(pos)
        pos += len(m.pixels)
    out = bytearray()
    for k, (sig, m) in enumerate(elements):
        nxt = offsets[k + 1] if k + 1 < len(elements) else 0
        out += struct.pack("<2sIIHH", b"BA", 28 + len(m.head), nxt, 0, 0)
        out += struct.pack("<2sIHHI", sig, 14 + len(m.head) + len(m.pixels), 0, 0, pixel_at[k])
        out += m.head
    for _, m in elements:
        out += m.pixels
    best = None
    for m in members:
        t = m.tags
        key = (t["width"] * t["height"], t["bits"])
        if best is None or key > best[0]:
            best = (key, m)
    c = best[1]
    c.data = bytes(out)
    c.described = False
    c.tags = dict(c.tags, array=[m.form() for m in members], icon=icon, file_size=len(out))
    return c


# One-dimensional fax codes: terminating codes of runs 0 to 63, make-up codes
# of 64 to 1728 (a step of 64) for each colour, and the make-up codes of 1792
# to 2560 that both share.
WHITE_TERM = """00110101 000111 0111 1000 1011 1100 1110 1111 10011 10100 00111 01000 001000 000011
110100 110101 101010 101011 0100111 0001100 0001000 0010111 0000011 0000100 0101000 0101011
0010011 0100100 0011000 00000010 00000011 00011010 00011011 00010010 00010011 00010100
00010101 00010110 00010111 00101000 00101001 00101010 00101011 00101100 00101101 00000100
00000101 00001010 00001011 01010010 01010011 01010100 01010101 00100100 00100101 01011000
01011001 01011010 01011011 01001010 01001011 00110010 00110011 00110100""".split()
WHITE_MAKEUP = """11011 10010 010111 0110111 00110110 00110111 01100100 01100101 01101000 01100111
011001100 011001101 011010010 011010011 011010100 011010101 011010110 011010111 011011000
011011001 011011010 011011011 010011000 010011001 010011010 011000 010011011""".split()
BLACK_TERM = """0000110111 010 11 10 011 0011 0010 00011 000101 000100 0000100 0000101 0000111
00000100 00000111 000011000 0000010111 0000011000 0000001000 00001100111 00001101000
00001101100 00000110111 00000101000 00000010111 00000011000 000011001010 000011001011
000011001100 000011001101 000001101000 000001101001 000001101010 000001101011 000011010010
000011010011 000011010100 000011010101 000011010110 000011010111 000001101100 000001101101
000011011010 000011011011 000001010100 000001010101 000001010110 000001010111 000001100100
000001100101 000001010010 000001010011 000000100100 000000110111 000000111000 000000100111
000000101000 000001011000 000001011001 000000101011 000000101100 000001011010 000001100110
000001100111""".split()
BLACK_MAKEUP = """0000001111 000011001000 000011001001 000001011011 000000110011 000000110100 000000110101
0000001101100 0000001101101 0000001001010 0000001001011 0000001001100 0000001001101
0000001110010 0000001110011 0000001110100 0000001110101 0000001110110 0000001110111
0000001010010 0000001010011 0000001010100 0000001010101 0000001011010 0000001011011
0000001100100 0000001100101""".split()
EXTENDED = """00000001000 00000001100 00000001101 000000010010 000000010011 000000010100 000000010101
000000010110 000000010111 000000011100 000000011101 000000011110 000000011111""".split()


def fax_run(black, n):
    """The codes of one run: make-up codes for 64 pixels and more, then a
    terminating code."""
    out = ""
    while n > 2560:
        out += EXTENDED[-1]
        n -= 2560
    if n >= 64:
        m = n // 64
        out += (BLACK_MAKEUP if black else WHITE_MAKEUP)[m - 1] if m <= 27 else EXTENDED[m - 28]
        n -= 64 * m
    return out + (BLACK_TERM if black else WHITE_TERM)[n]


def make_huffman(rng):
    """Huffman 1D at 1 bit behind an OS/2 2.x header: white runs index 0,
    black runs index 1; ends of line before rows, with fill bits or not."""
    c = Case()
    header = rng.choice([64, 64, 64, 20, 24, 36, 48, 60])
    width, height = rng.randint(1, 67), rng.randint(1, 40)
    if rng.random() < 0.3:
        width, height = rng.randint(68, 6000), rng.randint(1, 6)
    rows = []
    for _ in range(height):
        row = []
        colour = rng.random() < 0.3
        while len(row) < width:
            n = rng.choice([rng.randint(1, 8), rng.randint(1, 70), rng.randint(1, 3000)])
            row += [int(colour)] * n
            colour = not colour
        rows.append(row[:width])
    eol = rng.choice(["none", "every row", "some rows"])
    bits = ""
    for row in rows[::-1]:
        if eol == "every row" or (eol == "some rows" and rng.random() < 0.5):
            fill = rng.choice([0, rng.randint(1, 7), (4 - len(bits)) % 8])
            bits += "0" * fill + "000000000001"
        black = False
        x = 0
        while True:
            n = 0
            while x + n < width and row[x + n] == int(black):
                n += 1
            bits += fax_run(black, n)
            x += n
            black = not black
            if x >= width:
                break
    if rng.random() < 0.5:
        bits += "000000000001" * 6
    bits += "0" * (-len(bits) % 8)
    stream = int(bits, 2).to_bytes(len(bits) // 8, "big") if bits else b""
    palette = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(2)]
    rgba = np.full((height, width, 4), 255, np.uint8)
    for y in range(height):
        for x in range(width):
            b, g, r = palette[rows[y][x]]
            rgba[y, x, :3] = (r, g, b)
    clr_used = rng.choice([0, 2]) if header >= 36 else 0
    size_image = len(stream) if rng.random() < 0.7 else 0
    body = struct.pack("<IiiHHIIiiII", header, width, height, 1, 1, 3, size_image, 0, 0,
                       clr_used, 0)
    info = (body + bytes(124))[:header]
    pal = b"".join(bytes(p) + b"\0" for p in palette)
    off_bits = 14 + header + len(pal)
    c.data = struct.pack("<2sIHHI", b"BM", off_bits + len(stream), 0, 0, off_bits) + info + \
        pal + stream
    c.head, c.pixels = info + pal, stream
    c.rgba = rgba
    c.defined = np.ones((height, width), bool)
    c.tags = dict(header=header, bits=1, compression=3, width=width, height=height,
                  top_down=False, eol=eol, size_image="right" if size_image else "0",
                  file_size=len(c.data))
    return c


def make_case(rng):
    r = rng.random()
    if r < 0.04:
        c = make_embedded(rng)
    elif r < 0.07:
        c = make_array(rng)
    elif r < 0.10:
        c = make_huffman(rng)
    else:
        c = make_plain(rng)
    if "array" not in c.tags and "stream" not in c.tags and "eol" not in c.tags and \
            rng.random() < 0.04:
        # Cut inside the pixels: the read must fail, not succeed.
        start = len(c.data) - len(c.pixels) - c.tags.get("trailer", 0)
        cut = start + rng.randrange(max(1, len(c.pixels) * 4 // 5))
        c.data = c.data[:cut]
        c.expect_failure = True
        c.tags["cut_at"] = cut
    return c


# ---- readers -------------------------------------------------------------

def read_pam(path):
    with open(path, "rb") as f:
        blob = f.read()
    end = blob.index(b"ENDHDR\n") + 7
    fields = dict(line.split(" ", 1) for line in blob[:end].decode().splitlines()[1:-1])
    w, h, d = int(fields["WIDTH"]), int(fields["HEIGHT"]), int(fields["DEPTH"])
    a = np.frombuffer(blob, np.uint8, w * h * d, end).reshape(h, w, d)
    out = np.full((h, w, 4), 255, np.uint8)
    if d in (1, 2):
        out[..., :3] = a[..., :1]
    else:
        out[..., :3] = a[..., :3]
    if d in (2, 4):
        out[..., 3] = a[..., d - 1]
    return out, d in (2, 4)


def bmpread_batch(bmpread, module, names, workdir, jobs, strip, fmt="pam"):
    out = os.path.join(workdir, "out-%s-%s-%s" % (module, strip, fmt))
    os.makedirs(out, exist_ok=True)
    listing = os.path.join(workdir, "list.txt")
    with open(listing, "w") as f:
        f.write("".join(n + "\n" for n in names))
    subprocess.run([bmpread, "convert", "-q", "--module", module, "--format", fmt, "--colour",
                    "drop", "-j", str(jobs), "-o", out, "--files-from", listing] +
                   (["--strip", strip] if strip != "default" else []),
                   cwd=os.path.join(workdir, "files"), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    results = {}
    for n in names:
        p = os.path.join(out, n[:-4] + "." + fmt)
        if not os.path.exists(p):
            results[n] = None
        elif fmt == "pam":
            results[n] = read_pam(p)
        else:
            results[n] = read_png(p)
    return results


def read_png(path):
    from PIL import Image
    with Image.open(path) as im:
        alpha = "A" in im.getbands() or "transparency" in im.info
        return np.asarray(im.convert("RGBA")).copy(), alpha


def bmpread_digests(bmpread, module, names, workdir):
    """bmpread info --digest's SHA-256 of the RGB pixels and of alpha, by file."""
    out = {}
    for k in range(0, len(names), 400):
        p = subprocess.run([bmpread, "info", "--json", "--digest", "--module", module] +
                           names[k:k + 400], cwd=os.path.join(workdir, "files"),
                           capture_output=True, text=True, check=False)
        for line in p.stdout.splitlines():
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if "sha256" in j:
                out[os.path.basename(j["file"])] = (j["sha256"], j.get("alpha_sha256"))
    return out


def qt_digests(report, plugins, names, workdir):
    """The SHA-256 of the RGB pixels (alpha left out) that QImageReader gives,
    through plugins' Qt plugin in the build tree (plugins set) or Qt's own
    reader, by file: plugins/tests/toolkit_reader_report's lines."""
    env = dict(os.environ)
    env.pop("QT_PLUGIN_PATH", None)
    if plugins:
        env["QT_PLUGIN_PATH"] = plugins
    env["QT_QPA_PLATFORM"] = "offscreen"
    out = {}
    for k in range(0, len(names), 400):
        p = subprocess.run([report] + names[k:k + 400], cwd=os.path.join(workdir, "files"),
                           capture_output=True, text=True, env=env, check=False)
        for line in p.stdout.splitlines():
            f = line.split("\t")
            if len(f) == 7 and f[0] == "qt" and f[4] != "-":
                out[os.path.basename(f[1])] = (f[4], None)
    return out


def classify_digest(case, got, with_alpha=True):
    import hashlib
    if case.expect_failure:
        return "exact" if got is None else "digest of a cut file"
    if got is None:
        return "refused"
    if not case.defined.all():
        return "exact"  # undefined pixels: nothing to compare
    rgb = hashlib.sha256(case.rgba[..., :3].tobytes()).hexdigest()
    alpha = hashlib.sha256(case.rgba[..., 3].tobytes()).hexdigest() if case.alpha else None
    if got[0] != rgb:
        return "colour digest differs"
    if not with_alpha:
        return "exact"
    return "exact" if got[1] == alpha else "alpha digest differs"


def pillow_read(path):
    from PIL import Image
    try:
        with Image.open(path) as im:
            im.load()
            alpha = "A" in im.getbands() or "transparency" in im.info
            return np.asarray(im.convert("RGBA")).copy(), alpha
    except Exception:
        return None


def magick_read(path, w, h):
    try:
        p = subprocess.run(["convert", "bmp:" + path, "-depth", "8", "rgba:-"],
                           capture_output=True, timeout=30, check=False)
    except subprocess.TimeoutExpired:
        return None
    if p.returncode != 0 or len(p.stdout) != w * h * 4:
        return None
    return np.frombuffer(p.stdout, np.uint8).reshape(h, w, 4).copy(), True


def gdk_read(path):
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, GLib
    try:
        pb = GdkPixbuf.Pixbuf.new_from_file(path)
    except GLib.Error:
        return None
    w, h, n, stride = pb.get_width(), pb.get_height(), pb.get_n_channels(), pb.get_rowstride()
    raw = pb.get_pixels()
    out = np.full((h, w, 4), 255, np.uint8)
    for y in range(h):
        row = np.frombuffer(raw, np.uint8, w * n, y * stride).reshape(w, n)
        out[y, :, :n] = row
    return out, pb.get_has_alpha()


def available(reader):
    """Whether the reader's library or program is there (this tree's readers
    are looked for where they are used)."""
    try:
        if reader == "pillow":
            import PIL
            return bool(PIL.__version__)
        if reader == "gdk":
            import gi
            gi.require_version("GdkPixbuf", "2.0")
            from gi.repository import GdkPixbuf
            return GdkPixbuf.Pixbuf is not None
        if reader == "magick":
            return shutil.which("convert") is not None
    except (ImportError, ValueError):
        return False
    return True


def delivered_bits(case):
    """Bits a pixel of the rows the module delivers."""
    t = case.tags
    if t["bits"] in (1, 2, 4, 8):
        return t["bits"]
    return 32 if case.alpha else 24


def window_of(case, seed):
    """Random rows and a window of whole pixels for one file: (first row,
    rows, skip bytes, bytes), from a generator of its own."""
    rng = random.Random(seed)
    t = case.tags
    d = delivered_bits(case)
    row_bytes = (t["width"] * d + 7) // 8
    unit = 1 if d < 8 else d // 8
    pixels = row_bytes // unit
    skip = rng.randrange(pixels) * unit
    count = rng.randint(1, (row_bytes - skip) // unit) * unit
    first = rng.randrange(t["height"])
    return first, rng.randint(1, t["height"] - first), skip, count


def window_worker(args):
    bmpread, path, out, (first, rows, skip, count) = args
    subprocess.run([bmpread, "convert", "-q", "--module", "bmpx", "--format", "pam", "--colour",
                    "drop", "--rows", "%d:%d" % (first, rows), "--window",
                    "%d:%d" % (skip, count), path, out], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    return read_pam(out) if os.path.exists(out) else None


class Cropped:
    """What a window of a file's rows must show."""

    def __init__(self, case, window):
        first, rows, skip, count = window
        d = delivered_bits(case)
        x0 = skip * 8 // d
        x1 = min(case.tags["width"], (skip + count) * 8 // d)
        self.alpha = case.alpha
        # Rows of a cut file before the cut may be read; those read must be right.
        self.expect_failure = False
        self.may_fail = case.expect_failure
        self.rgba = case.rgba[first:first + rows, x0:x1]
        self.defined = case.defined[first:first + rows, x0:x1]


def own_loader_setup(cache):
    os.environ["GDK_PIXBUF_MODULE_FILE"] = cache


def own_loader_worker(path):
    return gdk_read(path)


def peer_worker(args):
    path, w, h, readers = args
    out = {}
    for r in readers:
        if r == "pillow":
            out[r] = pillow_read(path)
        elif r == "magick":
            out[r] = magick_read(path, w, h)
        elif r == "gdk":
            out[r] = gdk_read(path)
    return out


# ---- comparison ----------------------------------------------------------

def classify(case, result):
    """The class of one reader's answer on one file."""
    if case.expect_failure:
        return ("exact" if result is None else "read a cut file"), None
    if result is None:
        return ("exact" if getattr(case, "may_fail", False) else "refused"), None
    got, got_alpha = result
    want = case.rgba
    if got.shape != want.shape:
        return "other size", None
    d = case.defined
    diff = np.abs(got.astype(int) - want.astype(int))
    rgb = diff[..., :3][d]
    alpha = diff[..., 3][d]
    if case.alpha and not got_alpha:
        alpha_ok = False
    elif not case.alpha:
        alpha_ok = not got_alpha or int(alpha.max(initial=0)) == 0
    else:
        alpha_ok = int(alpha.max(initial=0)) == 0
    rgb_max = int(rgb.max(initial=0))
    if rgb_max == 0 and alpha_ok:
        return "exact", None
    where = np.argwhere((diff[..., :3].max(axis=2) > 0) & d)
    first = None
    if len(where):
        y, x = where[0]
        first = dict(y=int(y), x=int(x), want=want[y, x].tolist(), got=got[y, x].tolist())
    if rgb_max == 0:
        if case.alpha and not got_alpha:
            return "alpha dropped", None
        if not case.alpha:
            return "alpha where none", None
        return "alpha values", None
    if rgb_max <= 8:
        return "colours within 8" + ("" if alpha_ok else " + alpha"), first
    return "colours wrong" + ("" if alpha_ok else " + alpha"), first


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--bmpread", default=DEFAULT_BMPREAD)
    ap.add_argument("--readers",
                    default="bmpx,bmp,bmpx.png,bmpx.digest,bmpx.window,loader,qt-plugin,pillow,"
                    "magick,gdk,qt",
                    help="bmpx.png: bmpread's PNG; bmpx.digest: info --digest; bmpx.window: "
                    "random --rows and --window; loader, qt-plugin: this tree's gdk-pixbuf "
                    "loader and Qt plugin (RGB only); qt: Qt's own reader (RGB only)")
    ap.add_argument("--keep")
    ap.add_argument("--strips", default="default,1,3",
                    help="bmpread's rows a read (default: its own), each a run of both modules")
    ap.add_argument("--show", type=int, default=3, help="example files shown per class")
    a = ap.parse_args()
    a.bmpread = os.path.abspath(a.bmpread)  # bmpread runs in the files' folder
    readers = [r for r in a.readers.split(",") if r in ("bmpx", "bmp") or available(r)]
    workdir = a.keep or tempfile.mkdtemp(prefix="compare-generated-")
    os.makedirs(os.path.join(workdir, "files"), exist_ok=True)
    rng = random.Random(a.seed)
    cases = {}
    for i in range(a.count):
        c = make_case(rng)
        name = "%05d.bmp" % i
        with open(os.path.join(workdir, "files", name), "wb") as f:
            f.write(c.data)
        cases[name] = c
    names = list(cases)

    answers = {n: {} for n in names}
    # Each strip size is a reader of its own, named after the module
    # ("bmpx/1"); the default is the module's name alone.
    strips = a.strips.split(",")
    for module in ("bmpx", "bmp"):
        if module in readers:
            at = readers.index(module)
            for k, strip in enumerate(strips):
                name = module if strip == "default" else "%s/%s" % (module, strip)
                got = bmpread_batch(a.bmpread, module, names, workdir, a.jobs, strip)
                for n in names:
                    answers[n][name] = got[n]
                if name != module:
                    readers.insert(at + k, name)
    same = collections.Counter()
    for n in names:
        # The extended module must answer as the described one on what that reads.
        if cases[n].described and "bmp" in answers[n] and "bmpx" in answers[n]:
            x, y = answers[n]["bmpx"], answers[n]["bmp"]
            agree = (x is None) == (y is None) and (
                x is None or (x[1] == y[1] and np.array_equal(x[0], y[0])))
            same["same" if agree else "different"] += 1
            if not agree:
                print("bmpx and bmp differ on", n)
    windows = {}
    if "bmpx.window" in readers:
        out = os.path.join(workdir, "out-window")
        os.makedirs(out, exist_ok=True)
        for k, n in enumerate(names):
            windows[n] = window_of(cases[n], a.seed * 1000003 + k)
        work = [(os.path.abspath(a.bmpread), os.path.join(workdir, "files", n),
                 os.path.join(out, n[:-4] + ".pam"), windows[n]) for n in names]
        with multiprocessing.Pool(a.jobs) as pool:
            for n, got in zip(names, pool.imap(window_worker, work, chunksize=16)):
                answers[n]["bmpx.window"] = got
    if "bmpx.png" in readers:
        got = bmpread_batch(a.bmpread, "bmpx", names, workdir, a.jobs, "default", "png")
        for n in names:
            answers[n]["bmpx.png"] = got[n]
    digests = {}
    if "bmpx.digest" in readers:
        digests["bmpx"] = bmpread_digests(a.bmpread, "bmpx", names, workdir)
    loader = os.path.join(os.path.dirname(a.bmpread), "..", "plugins", "loaders",
                          "libpixbufloader-twdl-bmp.so")
    if "loader" in readers and os.path.exists(loader) and available("gdk"):
        cache = os.path.join(workdir, "loaders.cache")
        with open(cache, "w") as f:
            subprocess.run(["/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders",
                            os.path.abspath(loader)], stdout=f, check=True)
        with multiprocessing.Pool(a.jobs, own_loader_setup, (cache,)) as pool:
            paths = [os.path.join(workdir, "files", n) for n in names]
            for n, got in zip(names, pool.imap(own_loader_worker, paths, chunksize=16)):
                answers[n]["loader"] = got
    elif "loader" in readers:
        readers.remove("loader")
    report = os.path.join(os.path.dirname(a.bmpread), "..", "plugins", "tests",
                          "toolkit_reader_report")
    plugins = os.path.join(os.path.dirname(a.bmpread), "..", "plugins", "qt-plugins")
    for r, path in (("qt-plugin", plugins), ("qt", None)):
        if r in readers and os.path.exists(report):
            digests[r] = qt_digests(report, path and os.path.abspath(path), names, workdir)
        elif r in readers:
            readers.remove(r)
    peers = [r for r in readers if r in ("pillow", "magick", "gdk")]
    if peers:
        work = [(os.path.join(workdir, "files", n), cases[n].tags["width"],
                 cases[n].tags["height"], peers) for n in names]
        with multiprocessing.Pool(a.jobs) as pool:
            for n, got in zip(names, pool.imap(peer_worker, work, chunksize=16)):
                answers[n].update(got)

    forms = collections.Counter(cases[n].form() for n in names)
    print("described forms, bmpx against bmp, every pixel: %s" % dict(same))
    def kind(t):
        for key, name in (("cut_at", "cut"), ("array", "bitmap arrays"), ("stream", "streams"),
                          ("eol", "Huffman 1D")):
            if key in t:
                return name
        if t["compression"] in (1, 2) or (t["compression"] == 4 and t["bits"] == 24):
            return "run-length"
        return "bit fields" if t["compression"] in (3, 6) else "stored rows"

    kinds = collections.Counter(kind(cases[n].tags) for n in names)
    print("files: %d (%s), forms (header/bits/compression): %d" % (
        len(names), ", ".join("%s %d" % kv for kv in kinds.most_common()), len(forms)))
    print("  " + ", ".join("%s %d" % kv for kv in sorted(forms.items())))
    classes = {r: collections.defaultdict(list) for r in readers}
    log = open(os.path.join(workdir, "results.jsonl"), "w") if a.keep else None
    for n in names:
        c = cases[n]
        line = dict(file=n, form=c.form(), tags=c.tags, alpha=c.alpha, described=c.described)
        for r in readers:
            if r == "bmpx.window":
                cls, first = classify(Cropped(c, windows[n]), answers[n][r])
                if first is not None:
                    first["window"] = windows[n]
            elif r == "bmpx.digest":
                cls, first = classify_digest(c, digests["bmpx"].get(n)), None
            elif r.startswith("qt") and c.expect_failure:
                # Qt's readers give the rows of a cut file that came, and succeed.
                cls, first = "cut file (not compared)", None
            elif r.startswith("qt"):
                cls, first = classify_digest(c, digests[r].get(n), False), None
            elif r.split("/")[0] == "bmp" and not c.described:
                # Forms the described module does not know must be refused.
                cls = "reads unknown form" if answers[n][r] is not None else "exact"
                first = None
            else:
                cls, first = classify(c, answers[n][r])
            classes[r][cls].append((n, first))
            line[r] = cls if first is None else [cls, first]
        if log:
            log.write(json.dumps(line) + "\n")
    for r in readers:
        total = sum(len(v) for v in classes[r].values())
        exact = len(classes[r].get("exact", []))
        read = total - len(classes[r].get("refused", []))
        print("\n%s: %d of %d as meant, %d of the %d it read%s" % (
            r, exact, total, exact, read,
            " (refusals of unknown forms counted)" if r.split("/")[0] == "bmp" else ""))
        for cls, items in sorted(classes[r].items(), key=lambda kv: -len(kv[1])):
            if cls == "exact":
                continue
            fc = collections.Counter(cases[n].form() for n, _ in items)
            print("  %-28s %5d  %s" % (cls, len(items),
                                        ", ".join("%s %d" % kv for kv in fc.most_common(8))))
            for n, first in items[:a.show]:
                print("      %s %s%s" % (n, json.dumps(cases[n].tags),
                                         "" if first is None else " " + json.dumps(first)))
    if not a.keep:
        shutil.rmtree(workdir)
    else:
        print("\nkept in", workdir)


if __name__ == "__main__":
    main()
