#!/usr/bin/env bash
# bmpread under valgrind memcheck on good and bad files: no memory errors and
# no leaks, whatever the file.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh cmake make g++ libgtest-dev libpng-dev libjpeg-dev libssl-dev valgrind liblcms2-dev libdeflate-dev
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
# One run: index, file, command words; its exit status goes to rc-INDEX.
run() {
  local i=$1 f=$2
  shift 2
  local args=("$@" "$f")
  [ "$1" = convert ] && args+=("$files/out-$i.png")
  set +e
  "${memcheck[@]}" "$bmpread" "${args[@]}" >/dev/null 2>"$files/log-$i"
  echo $? >"$files/rc-$i"
}
# The runs are independent: as many at once as there are cores.
jobs=$(nproc)
i=0
for f in "$files"/*.bmp; do
  for command in "info --digest" "check" "convert" "convert --partial"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
      wait -n || true
    done
    # shellcheck disable=SC2086
    run "$i" "$f" $command &
    echo "$command $(basename "$f")" >"$files/what-$i"
    i=$((i + 1))
  done
done
wait
count=0 refused=0 failed=0
for ((n = 0; n < i; n++)); do
  rc=$(cat "$files/rc-$n")
  if [ "$rc" -eq 99 ]; then
    echo "valgrind: memcheck errors for bmpread $(cat "$files/what-$n")" >&2
    cat "$files/log-$n" >&2
    failed=1
  fi
  count=$((count + 1))
  [ "$rc" -eq 0 ] || refused=$((refused + 1))
done
[ "$failed" -eq 0 ] || exit 1
echo "valgrind: $count runs of bmpread ($refused refused the file), no memory errors, no leaks"
