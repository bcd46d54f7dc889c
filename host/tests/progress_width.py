#!/usr/bin/env python3
"""The progress bar fits the terminal: bmpread runs with standard error on a
pseudo-terminal of a given width (TIOCSWINSZ), and no line of the bar
reaches the last column; a narrow terminal gets the percentage without a
bar, a very narrow one nothing; a terminal resized during a conversion gets
lines of its new width.

progress_width.py BMPREAD SMALL_BMPS_PY
"""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

CONTROL = re.compile(rb"\x1b\[K")


def set_width(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))


def run(argv, columns, resize_to=None):
    """What bmpread drew, as the lines a terminal shows (split at each carriage
    return and line feed). With resize_to, bmpread stops itself halfway
    (BMPREAD_TEST_CANCEL_AT=50 with SIGSTOP), what it drew until then is read,
    the width is changed and bmpread continued; the index of the first line
    drawn after that is given."""
    master, slave = pty.openpty()
    set_width(slave, columns)
    env = dict(os.environ)
    stops = resize_to is not None
    if stops:
        env.update(BMPREAD_TEST_CANCEL_AT="50", BMPREAD_TEST_SIGNALS="STOP")
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=slave, env=env)
    os.close(slave)
    data = b""
    resized_at = None
    status = None
    while True:
        ready, _, _ = select.select([master], [], [], 0.05 if stops else 30)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the child closed the terminal: EIO
                break
            if not chunk:
                break
            data += chunk
            continue
        if not stops:
            child.kill()
            sys.exit(f"progress_width: {argv} drew nothing for 30 s")
        if resize_to is None:
            continue  # continued: read to the end
        # Nothing more to read: has bmpread stopped itself?
        pid, waited = os.waitpid(child.pid, os.WNOHANG | os.WUNTRACED)
        if pid == 0:
            continue
        if not os.WIFSTOPPED(waited):
            status = os.waitstatus_to_exitcode(waited)
            break
        set_width(master, resize_to)
        resized_at = len(data)
        resize_to = None
        os.kill(child.pid, signal.SIGCONT)
    os.close(master)
    if status is None:
        status = child.wait()
    if status != 0:
        sys.exit(f"progress_width: {argv} exited {status}")
    if stops and resized_at is None:
        sys.exit(f"progress_width: {argv} ended without stopping halfway")
    text = CONTROL.sub(b"", data)
    lines = re.split(rb"[\r\n]", text)
    first_after = (len(re.split(rb"[\r\n]", CONTROL.sub(b"", data[:resized_at])))
                   if resized_at is not None else None)
    # Messages ("bmpread: ...", the batch's summary) are whole lines of text,
    # which a terminal may wrap; the bar is what redraws one line.
    shown = [line.decode("utf-8", "replace") for line in lines]
    return ["" if line.startswith("bmpread: ") else line for line in shown], first_after


def columns_of(line):
    """Columns a line takes, counting a character outside ASCII as two."""
    return sum(1 if ord(c) < 128 else 2 for c in line)


def main():
    bmpread, small_bmps = sys.argv[1:3]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        # A long file name, and a batch: the two labels the bar shows.
        names = [os.path.join(work, n) for n in (
            "a-rather-long-name-of-a-picture-from-a-camera-\u00e9t\u00e9-\u5199\u771f.bmp",
            "b.bmp", "c.bmp")]
        subprocess.run([sys.executable, small_bmps, "write", "96", "1000", "8", *names],
                       check=True)
        single = [bmpread, "convert", "--strip", "1", names[0], os.path.join(work, "one.png")]
        batch = [bmpread, "convert", "--strip", "1", "-o", os.path.join(work, "out"), *names]
        # Width, what the widest line must show: a bar, the percentage alone, nothing.
        cases = [(200, "bar"), (80, "bar"), (45, "bar"), (27, "bar"), (26, "percent"),
                 (12, "percent"), (5, "percent"), (4, "nothing"), (1, "nothing")]
        for argv, kind in ((single, "one file"), (batch, "a batch")):
            for width, shows in cases:
                lines, _ = run(argv, width)
                drawn = [line for line in lines if line]
                label = f"{kind}, {width} columns"
                too_wide = [line for line in drawn if columns_of(line) > width - 1]
                if too_wide:
                    failures.append(f"{label}: {len(too_wide)} lines reach the last column, "
                                    f"such as {too_wide[0]!r}")
                bars = [line for line in drawn if line.startswith("[") and "100%" in line]
                percents = [line for line in drawn if "100%" in line]
                if shows == "bar" and not bars:
                    failures.append(f"{label}: no bar reaching 100%")
                if shows == "percent" and (bars or not percents or
                                           any(line.startswith("[") for line in drawn)):
                    failures.append(f"{label}: not the percentage without a bar")
                if shows == "nothing" and drawn:
                    failures.append(f"{label}: drew {drawn[0]!r}")
        # Narrowed while converting: the lines from some point on are of the
        # new width, and the last of them shows the end.
        for argv, kind in ((single, "one file"), (batch, "a batch")):
            lines, first_after = run(argv, 120, resize_to=40)
            drawn = [line for line in lines if line]
            label = f"{kind}, 120 then 40 columns"
            if not any(columns_of(line) > 39 for line in lines[:first_after]):
                failures.append(f"{label}: no line of the first width")
            late = [line for line in lines[first_after:] if line]
            if not late or columns_of(late[-1]) > 39 or "100%" not in late[-1]:
                failures.append(f"{label}: the last line {late[-1:]!r} is not of the new width")
            if any(columns_of(line) > 119 for line in drawn):
                failures.append(f"{label}: a line reaches the last column")
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
