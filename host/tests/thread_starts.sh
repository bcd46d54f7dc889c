#!/usr/bin/env bash
# The threads a conversion starts are those of the run's one pool, at most
# one per core, whatever the number of files and of their PNG bands, and none
# for small files converted one at a time; a batch converts several files at
# once by default. Thread starts are counted
# by fault_shim.cpp (BMPREAD_FAULT_COUNT).
# Usage: thread_starts.sh BMPREAD FAULT_SHIM SMALL_BMPS_PY SANITIZERS
# SANITIZERS is the build's TWDL_SANITIZE: with sanitizers the shim cannot be
# preloaded and the test is skipped (exit 77).
set -euo pipefail
if [ -n "$4" ]; then
  echo "skipped: built with -fsanitize=$4, whose runtime does not bear a preloaded shim"
  exit 77
fi
bmpread=$(realpath "$1") shim=$(realpath "$2") small_bmps=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cores=$(nproc)
small=() large=()
for i in $(seq 1 60); do small+=("s$i.bmp"); done
python3 "$small_bmps" write 32 32 24 "${small[@]}"
# About 1.3 MB of rows each: two PNG bands, which several threads compress.
for i in 1 2 3; do large+=("l$i.bmp"); done
python3 "$small_bmps" write 700 620 24 "${large[@]}"

failed=0
# Each case: a name, the fewest and the most thread starts, bmpread's arguments.
cases=(
  "small-batch 1 $cores convert -q -o out ${small[*]}"
  "small-batch-one-job 0 0 convert -q -j 1 -o out ${small[*]}"
  "small-file 0 0 convert -q s1.bmp out/s1.png"
  "large-file 1 $cores convert -q l1.bmp out/l1.png"
  "large-batch 1 $cores convert -q -o out ${large[*]}"
  "mixed-batch-four-jobs 1 $cores convert -q -j 4 -o out ${large[*]} ${small[*]}"
)
if [ "$cores" -lt 2 ]; then
  echo "one core: no pool threads to count"
  exit 77
fi
for c in "${cases[@]}"; do
  read -r name least most args <<<"$c"
  rm -rf out counts
  mkdir out
  # shellcheck disable=SC2086 # the arguments are words
  BMPREAD_FAULT_COUNT=1 BMPREAD_FAULT_REPORT="$work/counts" LD_PRELOAD="$shim" \
    "$bmpread" $args >/dev/null
  threads=$(sed -n 's/^thread //p' counts)
  if [ "$threads" -lt "$least" ] || [ "$threads" -gt "$most" ]; then
    echo "FAIL $name: $threads thread starts, not $least to $most"
    failed=1
  else
    echo "$name: $threads thread starts ($least to $most)"
  fi
  # shellcheck disable=SC2206 # the arguments are words
  words=($args)
  pairs=()
  for a in "${words[@]}"; do
    [[ $a != *.bmp ]] || pairs+=("$a" "out/${a%.bmp}.png")
  done
  python3 "$small_bmps" check "${pairs[@]}"
done
exit "$failed"
