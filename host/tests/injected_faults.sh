#!/usr/bin/env bash
# bmpread with an allocation or a thread start failing at every point of a
# conversion, one at a time (fault_shim.cpp, loaded with LD_PRELOAD). A clean
# run counts the operator new calls and pthread_create calls made after main
# starts parsing its arguments; then bmpread runs once for each N of them,
# the N-th failing.
#
# An allocation that fails: exit status 0 or 1, never a signal; nothing on
# stderr names an exception or the system's error for it; every file is
# either converted (a whole PNG with the file's pixels) or named on stderr
# with a plain reason (when nothing at all was converted, one line saying
# "not enough memory" may stand for every file); exit 1 when a file was not
# converted, and then with a reason; no temporary file is left behind.
# A thread that cannot start only lowers the parallelism: exit 0, every file
# converted, nothing on stderr.
#
# Usage: injected_faults.sh BMPREAD FAULT_SHIM SMALL_BMPS_PY SANITIZERS
# SANITIZERS is the build's TWDL_SANITIZE: with sanitizers the test is
# skipped (exit 77), as their runtimes do not bear a preloaded operator new.
set -euo pipefail
if [ -n "$4" ]; then
  echo "skipped: built with -fsanitize=$4, whose runtime replaces operator new itself"
  exit 77
fi
bmpread=$(realpath "$1") shim=$(realpath "$2") small_bmps=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 "$small_bmps" write 16 8 24 a.bmp c.bmp
python3 "$small_bmps" write 16 8 8 p.bmp
export bmpread shim small_bmps work

# Each case: a name, then bmpread's arguments, OUT standing for the run's own
# output directory. The inputs are those of the arguments ending in .bmp.
cases=(
  "batch convert -q -j 2 --threads 2 -o OUT a.bmp p.bmp c.bmp"
  "batch-default convert -q -o OUT a.bmp p.bmp c.bmp"
  "single convert -q a.bmp OUT/a.png"
)

# One run: KIND (new or thread), N, the case. Writes nothing when the run
# behaved, else what went wrong to results/KIND-CASE-N.
one_run() {
  local kind=$1 n=$2 name=$3
  shift 3
  local dir="$work/runs/$kind-$name-$n"
  mkdir -p "$dir/out"
  local args=() inputs=()
  local a
  for a in "$@"; do
    case $a in
      OUT) args+=("$dir/out") ;;
      OUT/*) args+=("$dir/out/${a#OUT/}") ;;
      *.bmp) args+=("$work/$a") inputs+=("$a") ;;
      *) args+=("$a") ;;
    esac
  done
  local variable=BMPREAD_FAIL_NEW_AT
  [ "$kind" = thread ] && variable=BMPREAD_FAIL_THREAD_AT
  local status=0
  # KILL after a minute: a run that hangs is reported, not waited for.
  timeout -s KILL 60 env LD_PRELOAD="$shim" "$variable=$n" "$bmpread" "${args[@]}" \
    >"$dir/stdout" 2>"$dir/stderr" || status=$?
  local problems=()
  if [ "$status" -eq 137 ]; then
    problems+=("killed (SIGKILL: hung for a minute?)")
  elif [ "$status" -gt 128 ]; then
    problems+=("killed by signal $((status - 128))")
  elif [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
    problems+=("exit status $status")
  fi
  local leaked
  leaked=$(grep -oiE "std::[a-z_:]*|bad_alloc|terminate|what\(\)|Resource temporarily unavailable|cannot start the PNG [a-z]*|Unable to allocate[^.]*|Aborted|core dumped|system_error|vector::|basic_string" \
    "$dir/stderr" | sort -u | tr '\n' ',' || true)
  if [ -n "$leaked" ]; then
    problems+=("stderr shows: ${leaked%,}")
  fi
  local missing=0 converted=0 pairs=() unreported=()
  local in png
  for in in "${inputs[@]}"; do
    png="$dir/out/$(basename "$in" .bmp).png"
    if [ -e "$png" ]; then
      converted=$((converted + 1))
      pairs+=("$work/$in" "$png")
    else
      missing=$((missing + 1))
      if ! grep -qF "$in" "$dir/stderr"; then
        unreported+=("$in")
      fi
    fi
  done
  if [ ${#pairs[@]} -gt 0 ] && ! python3 "$small_bmps" check "${pairs[@]}" 2>>"$dir/checks"; then
    problems+=("a PNG written is not whole or not its file's pixels: $(head -1 "$dir/checks")")
  fi
  if [ ${#unreported[@]} -gt 0 ] &&
    ! { [ "$converted" -eq 0 ] && grep -qi "not enough memory" "$dir/stderr"; }; then
    problems+=("not converted and not named on stderr: ${unreported[*]}")
  fi
  if [ "$missing" -gt 0 ] && [ "$status" -eq 0 ]; then
    problems+=("exit 0 with $missing files not converted")
  fi
  if [ "$status" -eq 1 ] && [ ! -s "$dir/stderr" ]; then
    problems+=("exit 1 and no reason given")
  fi
  local others
  others=$(find "$dir/out" -mindepth 1 -maxdepth 1 -printf '%f\n' | grep -vxF -f <(printf '%s\n' "${inputs[@]}" | sed 's/\.bmp$/.png/') |
    tr '\n' ' ' || true)
  if [ -n "$others" ]; then
    problems+=("left in the output directory: $others")
  fi
  if [ "$kind" = thread ]; then
    [ "$status" -eq 0 ] || problems+=("a thread that cannot start made the run fail")
    [ "$missing" -eq 0 ] || problems+=("$missing files not converted")
    [ ! -s "$dir/stderr" ] || problems+=("stderr not empty")
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    {
      printf '%s N=%s (%s): exit %s' "$kind" "$n" "$name" "$status"
      printf '; %s' "${problems[@]}"
      printf '\n      stderr: %s\n' "$(head -3 "$dir/stderr" | tr '\n' '|')"
    } >"$work/results/$kind-$name-$(printf '%06d' "$n")"
  fi
  rm -rf "$dir"
}
export -f one_run

mkdir results runs
parallel=$(nproc)
[ "$parallel" -le 16 ] || parallel=16
failed=0
for c in "${cases[@]}"; do
  read -r -a words <<<"$c"
  name=${words[0]}
  # The clean run: every file converted, and the counts.
  rm -rf clean
  mkdir clean
  clean_args=()
  for a in "${words[@]:1}"; do
    case $a in
      OUT) clean_args+=(clean) ;;
      OUT/*) clean_args+=("clean/${a#OUT/}") ;;
      *) clean_args+=("$a") ;;
    esac
  done
  if ! BMPREAD_FAULT_COUNT=1 BMPREAD_FAULT_REPORT="$work/counts" LD_PRELOAD="$shim" \
    "$bmpread" "${clean_args[@]}" >/dev/null; then
    echo "$name: bmpread fails with the shim loaded and nothing made to fail"
    exit 1
  fi
  clean_pairs=()
  for a in "${words[@]}"; do
    [[ $a != *.bmp ]] || clean_pairs+=("$a" "clean/$(basename "$a" .bmp).png")
  done
  python3 "$small_bmps" check "${clean_pairs[@]}"
  news=$(sed -n 's/^new //p' counts)
  threads=$(sed -n 's/^thread //p' counts)
  if [ -z "$news" ] || [ "$news" -eq 0 ]; then
    echo "$name: the shim counted no allocation: it is not in the process"
    exit 1
  fi
  echo "$name: $news allocations, $threads thread starts in a clean run"
  for kind in new thread; do
    total=$news
    [ "$kind" = thread ] && total=$threads
    [ "$total" -gt 0 ] || continue
    seq 1 "$total" | xargs -P "$parallel" -I{} bash -c 'one_run "$@"' _ "$kind" {} "${words[@]}"
    bad=$(find results -name "$kind-$name-*" | wc -l)
    echo "$name: $((total - bad)) of $total runs with the N-th $kind failing behaved"
    failed=$((failed + bad))
  done
done
if [ "$failed" -gt 0 ]; then
  find results -type f | sort | xargs cat
  echo "$failed runs misbehaved"
  exit 1
fi
