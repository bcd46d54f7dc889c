#!/usr/bin/env bash
# A batch of 300 small files converted under an address-space limit
# (ulimit -v) that holds far fewer jobs and compression threads than asked
# for, but room for one file at a time (alone, one such file needs about
# 16 MB): bmpread goes on with fewer threads and converts every file. Each
# run must exit 0, write all 300 PNGs (nothing else) and print nothing on
# stderr but the batch's summary; a failure that strikes once in tens of
# runs is caught by repeating each case RUNS times.
# Usage: memory_pressure.sh BMPREAD SMALL_BMPS_PY SANITIZERS [RUNS]
# SANITIZERS is the build's TWDL_SANITIZE: the sanitizers reserve more
# address space than any limit here, so the test is skipped (exit 77).
set -euo pipefail
bmpread=$(realpath "$1") small_bmps=$(realpath "$2") sanitizers=$3 runs=${4:-40}
if [ -n "$sanitizers" ]; then
  echo "skipped: built with -fsanitize=$sanitizers, which reserves more address space than ulimit -v allows"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

count=300
names=() inputs=()
for ((i = 0; i < count; ++i)); do
  names+=("$(printf 't%03d' "$i")")
  inputs+=("in/${names[$i]}.bmp")
done
mkdir in
python3 "$small_bmps" write 64 48 24 "${inputs[@]}"
printf '%s.png\n' "${names[@]}" | sort >expected

failures=0
# limit (KiB), then bmpread's options before -o
cases=(
  "600000 -j 300"
  "600000 -j 15"
  "600000 -j 1"
  "300000"
)
for case in "${cases[@]}"; do
  read -r limit options <<<"$case"
  label="ulimit -v $limit, convert${options:+ $options}"
  bad=0
  for ((run = 1; run <= runs; ++run)); do
    rm -rf out
    status=0
    # shellcheck disable=SC2086 # the options are words
    (ulimit -v "$limit" && exec "$bmpread" convert $options -o out in/t*.bmp) \
      >stdout 2>stderr || status=$?
    problems=()
    if [ "$status" -gt 128 ]; then
      problems+=("killed by signal $((status - 128))")
    elif [ "$status" -ne 0 ]; then
      problems+=("exit status $status")
    fi
    if [ "$(cat stderr)" != "bmpread: converted $count of $count files, 0 failed" ]; then
      problems+=("stderr: '$(head -c 200 stderr)'")
    fi
    if [ -s stdout ]; then
      problems+=("$(wc -l <stdout) lines on stdout")
    fi
    (ls -A out 2>/dev/null || true) | sort >listing
    if ! cmp -s expected listing; then
      problems+=("$(comm -23 expected listing | wc -l) PNGs missing and $(comm -13 expected listing |
        wc -l) other files in the output directory")
    fi
    # Every PNG present is whole; two of them, a different pair each run,
    # hold their file's pixels.
    present=()
    while read -r png; do
      present+=("out/$png")
    done < <(comm -12 expected listing)
    if [ ${#present[@]} -gt 0 ] && ! python3 "$small_bmps" signatures "${present[@]}" 2>>checks; then
      problems+=("PNGs not whole")
    fi
    pairs=()
    for pick in $((run % count)) $(((run * 137 + 71) % count)); do
      if [ -e "out/${names[$pick]}.png" ]; then
        pairs+=("${inputs[$pick]}" "out/${names[$pick]}.png")
      fi
    done
    if [ ${#pairs[@]} -gt 0 ] && ! python3 "$small_bmps" check "${pairs[@]}" 2>>checks; then
      problems+=("PNGs with the wrong pixels")
    fi
    if [ ${#problems[@]} -gt 0 ]; then
      bad=$((bad + 1))
      (IFS=';' && echo "FAIL $label (run $run):${problems[*]/#/ }")
      if [ -s stderr ]; then
        # What went wrong, each distinct reason once with its count.
        sed 's/^bmpread: [^:]*: //' stderr | sort | uniq -c | sort -rn | head -5 | sed 's/^/      /'
      fi
    fi
  done
  echo "$label: $((runs - bad)) of $runs runs converted every file"
  failures=$((failures + bad))
done
if [ -s checks ]; then
  head -20 checks
fi
if [ "$failures" -gt 0 ]; then
  echo "$failures runs failed"
  exit 1
fi
