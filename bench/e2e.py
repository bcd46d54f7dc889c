"""End to end: bmpread convert against ImageMagick and Pillow, BMP to PNG as
whole processes, in interleaved rounds.

e2e.py BMPREAD DATA_DIR OUT_DIR NAME...

DATA_DIR holds NAME.bmp and NAME.rgb (the generator's picture as top-down
RGB). Every command converts each file once untimed (warm-up: the file is
in the page cache, the programs' libraries are loaded), then ROUNDS times
(environment E2E_ROUNDS, default 5); in each round the commands run in a
shuffled order, so that a disturbance of the machine falls on one command
of one round, not on all runs of one command. Cells give the median wall
time and the fastest and slowest run. Every output is decoded (Pillow's PNG
reader) and compared with NAME.rgb. BMPREAD_BEFORE, when set, names an
older bmpread run beside the current one (its options are the old ones).
"""
import os
import random
import statistics
import subprocess
import sys
import time

PYTHON = "/usr/bin/python3"  # Debian's, which has Pillow
HERE = os.path.dirname(os.path.abspath(__file__))


def imagemagick():
    """The ImageMagick converter: the first of these whose -version says so."""
    for name in ("magick", "convert-im6.q16", "convert"):
        try:
            text = subprocess.run([name, "-version"], capture_output=True, text=True).stdout
        except OSError:
            continue
        if text.startswith("Version: ImageMagick"):
            return name, text.splitlines()[0]
    sys.exit("e2e: no ImageMagick found (magick, convert-im6.q16 or convert -version)")


def pillow_version():
    out = subprocess.run([PYTHON, "-c", "import PIL; print(PIL.__version__)"],
                         capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"e2e: {PYTHON} has no Pillow")
    return out.stdout.strip()


def run(argv):
    """Wall seconds of one process."""
    start = time.perf_counter()
    status = subprocess.run(argv, stdout=subprocess.DEVNULL).returncode
    seconds = time.perf_counter() - start
    if status != 0:
        sys.exit(f"e2e: {' '.join(argv)} failed with status {status}")
    return seconds


def peak_memory(argv):
    """Peak resident memory (MiB) of one process, measured by GNU time in a
    run of its own: a child's own figure would include this script's memory,
    which fork copies."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    return int(out.stderr.strip().splitlines()[-1]) / 1024


def same_as_reference(png, reference, size):
    from PIL import Image
    Image.MAX_IMAGE_PIXELS = None
    with Image.open(png) as im:
        if im.size != size:
            return False
        return im.convert("RGB").tobytes() == reference


def bmp_header(path):
    """Width, height (positive) and bit count, from an info or a core header."""
    with open(path, "rb") as f:
        head = f.read(30)
    if int.from_bytes(head[14:18], "little") == 12:
        return (int.from_bytes(head[18:20], "little"), int.from_bytes(head[20:22], "little"),
                int.from_bytes(head[24:26], "little"))
    height = int.from_bytes(head[22:26], "little", signed=True)
    return (int.from_bytes(head[18:22], "little", signed=True), abs(height),
            int.from_bytes(head[28:30], "little"))


def main():
    bmpread, data, out = sys.argv[1:4]
    names = sys.argv[4:]
    rounds = int(os.environ.get("E2E_ROUNDS", "5"))
    before = os.environ.get("BMPREAD_BEFORE")
    im, im_version = imagemagick()
    print(f"ImageMagick: {im} ({im_version}); Pillow {pillow_version()}; "
          f"{os.cpu_count()} cores; load average before: {open('/proc/loadavg').read().split()[:3]}")
    os.environ["MAGICK_CONFIGURE_PATH"] = os.path.join(HERE, "imagemagick")
    rng = random.Random(14)
    results = {}
    for name in names:
        src = os.path.join(data, name + ".bmp")
        width, height, bits = bmp_header(src)
        rgb = bits == 24
        # The same PNG settings everywhere: zlib level 6; RGB rows with an
        # adaptive filter per row, palette rows unfiltered.
        commands = {
            "bmpread": [bmpread, "convert", "-q", src, f"{out}/{name}.bmpread.png"],
            "bmpread 1 thread": [bmpread, "convert", "-q", "-j", "1", "--threads", "1", src,
                                 f"{out}/{name}.bmpread1.png"],
            "ImageMagick": [im, src, "-define", "png:compression-level=6",
                            "-define", f"png:compression-filter={5 if rgb else 0}",
                            f"{'PNG24' if rgb else 'PNG8'}:{out}/{name}.imagemagick.png"],
            "Pillow": [PYTHON, os.path.join(HERE, "pil_convert.py"), src,
                       f"{out}/{name}.pillow.png"],
        }
        if before:
            commands["bmpread before"] = [before, "convert", "-q", src,
                                          f"{out}/{name}.before.png"]
        for argv in commands.values():
            run(argv)
        times = {k: [] for k in commands}
        for _ in range(rounds):
            order = list(commands)
            rng.shuffle(order)
            for k in order:
                times[k].append(run(commands[k]))
        memory = {k: peak_memory(commands[k]) for k in ("bmpread", "bmpread 1 thread")}
        reference = open(os.path.join(data, name + ".rgb"), "rb").read()
        size = (width, height)
        files = {k: commands[k][-1].split(":", 1)[-1] for k in commands}
        results[name] = {
            "times": times,
            "memory": memory,
            "bytes": {k: os.path.getsize(files[k]) for k in commands},
            "matches": {k: same_as_reference(files[k], reference, size) for k in commands},
            "load": open("/proc/loadavg").read().split()[:3],
        }
        r = results[name]
        print(f"{name}: " + "; ".join(
            f"{k} {statistics.median(v):.2f} s" for k, v in times.items()), flush=True)
    report(results, before is not None)


def cell(values):
    return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"


def report(results, with_before):
    tools = ["bmpread", "bmpread 1 thread"] + (["bmpread before"] if with_before else []) + [
        "ImageMagick", "Pillow"]
    print()
    print("Seconds: median of the rounds (fastest-slowest). Ratios of medians; "
          "above 1 bmpread is faster or smaller.")
    print()
    print("| file | " + " | ".join(f"{t} s" for t in tools) +
          " | x faster peer | x faster peer, 1 thread |" +
          (" 1 thread x before |" if with_before else "") + " load after |")
    print("|---|" + "--:|" * (len(tools) + 3 + (1 if with_before else 0)))
    for name, r in results.items():
        med = {k: statistics.median(v) for k, v in r["times"].items()}
        peer = min(med["ImageMagick"], med["Pillow"])
        row = [name] + [cell(r["times"][t]) for t in tools]
        row += [f"{peer / med['bmpread']:.2f}", f"{peer / med['bmpread 1 thread']:.2f}"]
        if with_before:
            row.append(f"{med['bmpread before'] / med['bmpread 1 thread']:.2f}")
        row.append(" ".join(r["load"]))
        print("| " + " | ".join(row) + " |")
    print()
    print("| file | " + " | ".join(f"{t} MB" for t in tools) +
          " | Pillow / bmpread | bmpread peak MiB | bmpread 1 thread peak MiB |")
    print("|---|" + "--:|" * (len(tools) + 3))
    for name, r in results.items():
        b = r["bytes"]
        row = [name]
        for t in tools:
            mark = "" if r["matches"][t] else " (pixels differ from the reference)"
            row.append(f"{b[t] / 1e6:.2f}{mark}")
        row.append(f"{b['Pillow'] / b['bmpread']:.3f}")
        row.append(f"{r['memory']['bmpread']:.0f}")
        row.append(f"{r['memory']['bmpread 1 thread']:.0f}")
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
