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
