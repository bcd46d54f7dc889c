"""Batches of small files and one large file: bmpread convert with its default
options against Pillow in 15 processes and ImageMagick's mogrify, and against
an older bmpread on the large file; whole processes in interleaved rounds.

batch.py BMPREAD WORK_DIR LARGE_BMP [BMPREAD_BEFORE]

Writes 2,000 24-bit BMPs of 64 x 64 and 2,000 of 256 x 256 into WORK_DIR
(smooth shading with noise, each file shifted differently) and converts each
set to PNG: `bmpread convert -q -o OUT FILE...`; Pillow (Debian's python3-pil,
pil_batch.py) with the files split over 15 processes started at once;
`mogrify -path OUT -format png FILE...`. LARGE_BMP (the benchmark's 8192 x
8192 rgb24) is converted by bmpread and by BMPREAD_BEFORE. Every command runs
once untimed (warm-up), then ROUNDS times (environment BATCH_ROUNDS, default
5), the commands of a set in a shuffled order each round; the output
directory is emptied before each run, outside the timing. The table gives the
median wall time with the fastest and slowest run, and the ratios of the
medians (above 1: bmpread is faster). Some PNGs of each run's last round are
decoded with Pillow and compared with Pillow's reading of their BMPs.
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

PYTHON = "/usr/bin/python3"  # Debian's, which has Pillow
HERE = os.path.dirname(os.path.abspath(__file__))
FILES = 2000
PROCESSES = 15


def bmp_bytes(width, height, picture, shift):
    """A bottom-up 24-bit BMP of picture (top-down BGR rows) rotated by shift pixels."""
    cut = (shift % (width * height)) * 3
    pixels = picture[cut:] + picture[:cut]
    row = width * 3
    pad = bytes((4 - row % 4) % 4)
    data = b"".join(pixels[y * row:(y + 1) * row] + pad for y in reversed(range(height)))
    size = 54 + len(data)
    header = (b"BM" + size.to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little")
              + (40).to_bytes(4, "little") + width.to_bytes(4, "little")
              + height.to_bytes(4, "little") + (1).to_bytes(2, "little")
              + (24).to_bytes(2, "little") + bytes(4) + len(data).to_bytes(4, "little")
              + (2835).to_bytes(4, "little") * 2 + bytes(8))
    return header + data


def picture(width, height):
    """Smooth shading with noise of a few levels, as a photograph has."""
    rng = random.Random(width)
    out = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(3):
                v = (x * (c + 1) * 255 // width + y * (3 - c) * 255 // height) // 3
                out.append(max(0, min(255, v + rng.randint(-3, 4))))
    return bytes(out)


def write_set(directory, size):
    os.makedirs(directory, exist_ok=True)
    base = picture(size, size)
    paths = []
    for i in range(FILES):
        path = os.path.join(directory, f"f{i:04d}.bmp")
        if not os.path.exists(path):
            with open(path, "wb") as f:
                f.write(bmp_bytes(size, size, base, i * 97))
        paths.append(path)
    return paths


def run_once(commands, out):
    """Wall seconds of the processes of commands, all started at once."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    start = time.perf_counter()
    children = [subprocess.Popen(c, stdout=subprocess.DEVNULL) for c in commands]
    statuses = [child.wait() for child in children]
    seconds = time.perf_counter() - start
    if any(statuses):
        sys.exit(f"batch: {commands[0][:3]} failed with status {max(statuses)}")
    return seconds


def same_pixels(bmp, png):
    from PIL import Image
    Image.MAX_IMAGE_PIXELS = None
    with Image.open(bmp) as a, Image.open(png) as b:
        return a.size == b.size and a.convert("RGB").tobytes() == b.convert("RGB").tobytes()


def measure(label, contenders, out, rounds, check):
    """contenders: name -> list of commands (argv lists). Prints rows, returns medians."""
    times = {name: [] for name in contenders}
    for name, commands in contenders.items():
        run_once(commands, os.path.join(out, name))
    for _ in range(rounds):
        order = list(contenders)
        random.shuffle(order)
        for name in order:
            times[name].append(run_once(contenders[name], os.path.join(out, name)))
    medians = {}
    for name, runs in times.items():
        medians[name] = statistics.median(runs)
        bad = [p for p in check if not same_pixels(p, os.path.join(
            out, name, os.path.splitext(os.path.basename(p))[0] + ".png"))]
        note = f" (pixels differ: {len(bad)} of {len(check)} checked)" if bad else ""
        print(f"| {label} | {name}{note} | {medians[name]:.3f} | "
              f"{min(runs):.3f}-{max(runs):.3f} |")
    return medians


def main():
    bmpread, work, large = sys.argv[1:4]
    before = sys.argv[4] if len(sys.argv) > 4 else None
    rounds = int(os.environ.get("BATCH_ROUNDS", "5"))
    os.environ["MAGICK_CONFIGURE_PATH"] = os.path.join(HERE, "imagemagick")
    print(f"machine: {os.cpu_count()} cores; load average "
          f"{' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print()
    print("| files | command | median s | fastest-slowest s |")
    print("|---|---|--:|--:|")
    ratios = []
    for size in (64, 256):
        paths = write_set(os.path.join(work, f"in{size}"), size)
        out = os.path.join(work, f"out{size}")
        chunks = [paths[i::PROCESSES] for i in range(PROCESSES)]
        contenders = {
            "bmpread": [[bmpread, "convert", "-q", "-o", os.path.join(out, "bmpread"), *paths]],
            f"Pillow, {PROCESSES} processes": [
                [PYTHON, os.path.join(HERE, "pil_batch.py"),
                 os.path.join(out, f"Pillow, {PROCESSES} processes"), *chunk]
                for chunk in chunks],
            "mogrify": [["mogrify", "-path", os.path.join(out, "mogrify"), "-format", "png",
                         *paths]],
        }
        m = measure(f"{FILES} x {size}x{size}", contenders, out, rounds, paths[::401])
        ratios.append((f"{FILES} x {size}x{size}: Pillow, {PROCESSES} processes / bmpread",
                       m[f"Pillow, {PROCESSES} processes"] / m["bmpread"], 2))
        ratios.append((f"{FILES} x {size}x{size}: mogrify / bmpread",
                       m["mogrify"] / m["bmpread"], 5))
    if before:
        out = os.path.join(work, "out-large")
        contenders = {
            "bmpread": [[bmpread, "convert", "-q", large, os.path.join(out, "bmpread", "large.png")]],
            "bmpread before": [[before, "convert", "-q", large,
                                os.path.join(out, "bmpread before", "large.png")]],
        }
        m = measure(os.path.basename(large), contenders, out, rounds, [])
        ratios.append((f"{os.path.basename(large)}: bmpread before / bmpread",
                       m["bmpread before"] / m["bmpread"], 1))
    print()
    print("| ratio of medians | x | target |")
    print("|---|--:|--:|")
    for name, value, target in ratios:
        print(f"| {name} | {value:.2f} | {target} |")


if __name__ == "__main__":
    main()
