#!/usr/bin/env bash
# The progress bar is drawn when stderr is a terminal (script(1) gives the
# tool one) and not with --quiet.
# Usage: progress_bar.sh BMPREAD SAMPLE SMALL_BMPS_PY
set -euo pipefail
bmpread=$1 sample=$2 small_bmps=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
script -qec "'$bmpread' convert --strip 1 '$sample' '$work/a.png'" /dev/null >"$work/shown"
grep -q "\] 100% " "$work/shown"
script -qec "'$bmpread' convert --quiet --strip 1 '$sample' '$work/b.png'" /dev/null >"$work/quiet"
if grep -q '%' "$work/quiet"; then
  echo "--quiet drew a progress bar" >&2
  exit 1
fi
cmp "$work/a.png" "$work/b.png"
# A batch's bar counts every file's rows: it moves during the first file.
cp "$sample" "$work/one.bmp"
cp "$sample" "$work/two.bmp"
script -qec "'$bmpread' convert --strip 1 -o '$work/out' '$work/one.bmp' '$work/two.bmp'" /dev/null \
  >"$work/batch"
grep -qE '\] +([1-9]|[1-4][0-9])% 0/2 files' "$work/batch"
grep -qE '\] +100% 2/2 files' "$work/batch"
# Each file counts by its size: a small file done before a large one is a
# small part of the batch.
python3 "$small_bmps" write 600 400 24 "$work/large.bmp"
script -qec "'$bmpread' convert -j 1 --strip 1 -o '$work/sized' '$work/one.bmp' '$work/large.bmp'" \
  /dev/null >"$work/sized.txt"
grep -qE '\] +[0-4]% 1/2 files' "$work/sized.txt"
grep -qE '\] +(9[0-9])% 1/2 files' "$work/sized.txt"
grep -qE '\] +100% 2/2 files' "$work/sized.txt"
# A line of -v takes the place of the bar, which is cleared first.
script -qec "'$bmpread' convert -v --strip 1 '$sample' '$work/c.png'" /dev/null >"$work/verbose"
grep -q $'\r\033\\[Kbmpread: wrote ' "$work/verbose"
