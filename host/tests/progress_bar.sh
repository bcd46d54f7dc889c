#!/usr/bin/env bash
# The progress bar is drawn when stderr is a terminal (script(1) gives the
# tool one) and not with --quiet. Usage: progress_bar.sh BMPREAD SAMPLE
set -euo pipefail
bmpread=$1 sample=$2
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
# A line of -v takes the place of the bar, which is cleared first.
script -qec "'$bmpread' convert -v --strip 1 '$sample' '$work/c.png'" /dev/null >"$work/verbose"
grep -q $'\r\033\\[Kbmpread: wrote ' "$work/verbose"
