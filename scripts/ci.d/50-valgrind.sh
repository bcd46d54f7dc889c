#!/usr/bin/env bash
# bmpread under valgrind memcheck on good and bad files: no memory errors and
# no leaks, whatever the file.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh cmake make g++ libgtest-dev libpng-dev libssl-dev valgrind
# Preset valgrind is the main build (build/plain): after scripts/test.sh's
# first step there is nothing left to build.
cmake --preset valgrind >/dev/null
cmake --build --preset valgrind -j "$(nproc)" >/dev/null
bmpread=build/plain/host/bmpread
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
# Good files: the samples. Bad ones: each sample cut short, and with its
# header fields overwritten.
for f in samples/*.bmp; do
  name=$(basename "$f" .bmp)
  cp "$f" "$files/$name.bmp"
  size=$(stat -c %s "$f")
  head -c $((size / 2)) "$f" >"$files/$name-half.bmp"
  head -c 30 "$f" >"$files/$name-header.bmp"
  { head -c 18 "$f"; printf '\377\377\377\177\377\377\377\177'; tail -c +27 "$f"; } >"$files/$name-huge.bmp"
  { head -c 10 "$f"; printf '\376\377\377\377'; tail -c +15 "$f"; } >"$files/$name-offbits.bmp"
done
memcheck=(valgrind --quiet --error-exitcode=99 --leak-check=full
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect)
count=0 refused=0
for f in "$files"/*.bmp; do
  for command in "info --digest" "check" "convert" "convert --partial"; do
    set +e
    if [ "${command%% *}" = convert ]; then
      # shellcheck disable=SC2086
      "${memcheck[@]}" "$bmpread" $command "$f" "$files/out.png" >/dev/null 2>"$files/log"
    else
      # shellcheck disable=SC2086
      "${memcheck[@]}" "$bmpread" $command "$f" >/dev/null 2>"$files/log"
    fi
    rc=$?
    set -e
    if [ "$rc" -eq 99 ]; then
      echo "valgrind: memcheck errors for bmpread $command $(basename "$f")" >&2
      cat "$files/log" >&2
      exit 1
    fi
    count=$((count + 1))
    [ "$rc" -eq 0 ] || refused=$((refused + 1))
  done
done
echo "valgrind: $count runs of bmpread ($refused refused the file), no memory errors, no leaks"
