#!/usr/bin/env bash
# The toolkit plug-ins against the toolkits' own BMP readers on large files:
# gdk-pixbuf's loader and ours through gdk_pixbuf_new_from_file, a loader fed
# 64 KiB at a time and gdk-pixbuf-thumbnailer, and Qt's own reader and our
# plugin through QImageReader. Each load runs in a process of its own; the
# table gives the medians of RUNS loads (default 5) of wall time and peak
# resident memory, and ours over theirs.
# Usage: plugins/bench/run.sh   (BUILD_DIR, default build/bench; RUNS)
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh cmake make g++ pkgconf libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin \
  qt6-base-dev python3
build=${BUILD_DIR:-build/bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-8}" \
  --target plugin_bench pixbufloader_twdl_bmp qtwdl_bmp >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/plugins/bench/plugin_bench" gen "$work" >/dev/null
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
moduledir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
"$query" "$moduledir/libpixbufloader-bmp.so" >"$work/stock.cache"
"$query" "$PWD/$build/plugins/loaders/libpixbufloader-twdl-bmp.so" >"$work/ours.cache"

python3 - "$PWD/$build" "$work" "${RUNS:-5}" <<'PY'
import os, statistics, sys, time

build, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
bench = f"{build}/plugins/bench/plugin_bench"
files = [f"{work}/24bit-8000.bmp", f"{work}/rle8-3000.bmp"]


def run(command, env):
    """Median wall seconds and peak resident MB of `runs` runs, and what the
    last one printed; os.wait4 gives each process's own peak."""
    seconds, peaks, out = [], [], ""
    for _ in range(runs):
        start = time.monotonic()
        pid = os.posix_spawn(command[0], command, env,
                             file_actions=[(os.POSIX_SPAWN_OPEN, 1, f"{work}/out",
                                            os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600),
                                           (os.POSIX_SPAWN_OPEN, 2, f"{work}/err",
                                            os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)])
        _, status, usage = os.wait4(pid, 0)
        seconds.append(time.monotonic() - start)
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{' '.join(command)} failed: {open(work + '/err').read()}")
        peaks.append(usage.ru_maxrss / 1024)
        out = open(f"{work}/out").read().strip()
    return statistics.median(seconds), statistics.median(peaks), out


base = {k: v for k, v in os.environ.items()
        if k not in ("GDK_PIXBUF_MODULE_FILE", "QT_PLUGIN_PATH")}
cases = []
for path in files:
    name = os.path.basename(path)
    for route in ("pixbuf-file", "pixbuf-feed", "thumbnailer"):
        command = ([bench, route, path] if route != "thumbnailer" else
                   ["/usr/bin/gdk-pixbuf-thumbnailer", "-s", "256", path, f"{work}/thumb.png"])
        theirs = run(command, dict(base, GDK_PIXBUF_MODULE_FILE=f"{work}/stock.cache"))
        ours = run(command, dict(base, GDK_PIXBUF_MODULE_FILE=f"{work}/ours.cache"))
        cases.append((f"{name} {route}", "gdk-pixbuf's own loader", theirs, ours))
    theirs = run([bench, "qt", path], base)
    ours = run([bench, "qt", path], dict(base, QT_PLUGIN_PATH=f"{build}/plugins/qt-plugins"))
    if not theirs[2].startswith("Qt's own reader") or ours[2].startswith("Qt's own reader"):
        sys.exit(f"the wrong Qt reader served: {theirs[2]} / {ours[2]}")
    cases.append((f"{name} QImageReader", "Qt's own reader", theirs, ours))

print(f"medians of {runs} loads, each in a process of its own")
print(f"| case | theirs | theirs s | theirs MB | ours s | ours MB | time ours/theirs | memory ours/theirs |")
print("|---|---|---|---|---|---|---|---|")
for case, peer, theirs, ours in cases:
    print(f"| {case} | {peer} | {theirs[0]:.3f} | {theirs[1]:.0f} | {ours[0]:.3f} | {ours[1]:.0f} "
          f"| {ours[0] / theirs[0]:.2f} | {ours[1] / theirs[1]:.2f} |")
PY
