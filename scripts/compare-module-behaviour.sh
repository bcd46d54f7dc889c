#!/usr/bin/env bash
# Whether the module of the working tree behaves as that of an earlier
# revision: both modules (libtwdl_bmp.so and libtwdl_bmpx.so) of both trees
# go through tools/module_transcript on the samples, the fuzz seed corpus and
# the tool's own fixtures, and the transcripts' digests are compared.
#
# Usage: scripts/compare-module-behaviour.sh [--list] [--show[=N]] [BASE_REV]
#   BASE_REV   the revision to compare against (default HEAD); it is checked
#              out in a temporary worktree, where only its two modules build
#   --list     also list the files whose transcripts differ
#   --show[=N] also print the diff of the verbose transcripts of the first N
#              differing (module, file) pairs (default 3)
# The working tree builds in build/plain (preset plain; TWDL_BUILD_DIR
# overrides), only module_transcript, make_corpus and the two modules.
# Prints how many (file, behaviour) lines were compared, how many are
# identical and the differing ones; exits 0 when all are identical, 1 when
# any differs, 2 when something could not run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

list=0 show=0 base_rev=HEAD
for arg in "$@"; do
  case $arg in
    --list) list=1 ;;
    --show) show=3 ;;
    --show=*) show=${arg#--show=} ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $arg" >&2; exit 2 ;;
    *) base_rev=$arg ;;
  esac
done
base_commit=$(git rev-parse --verify "$base_rev^{commit}") || exit 2
jobs=$(nproc)

build=${TWDL_BUILD_DIR:-build/plain}
echo "building the working tree in $build"
cmake --preset plain -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target module_transcript make_corpus twdl_bmp twdl_bmpx \
  >/dev/null
tool=$root/$build/tools/module_transcript

work=$(mktemp -d)
base_tree=$work/base
cleanup() {
  if [ -d "$base_tree" ]; then
    git -C "$root" worktree remove --force "$base_tree" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "building the modules of $base_rev ($(git rev-parse --short "$base_commit")) in a temporary worktree"
git worktree add --detach -q "$base_tree" "$base_commit"
# Tests and plug-ins off: the modules build the same without them.
(cd "$base_tree" && cmake --preset plain -DTWDL_BUILD_TESTS=OFF -DTWDL_BUILD_PLUGINS=OFF \
  >/dev/null)
cmake --build "$base_tree/build/plain" -j "$jobs" --target twdl_bmp twdl_bmpx >/dev/null

# The inputs, named relative to $work/inputs so that both sides print the
# same names.
inputs=$work/inputs
mkdir -p "$inputs/samples"
cp samples/*.bmp "$inputs/samples/"
"$root/$build/fuzz/make_corpus" "$inputs/corpus/file" "$inputs/corpus/host"
"$tool" --fixtures "$inputs/fixtures"
cd "$inputs"
files=(samples/*.bmp corpus/file/* corpus/host/* fixtures/*)

# The modules are built into src/twdl/; earlier revisions built them into src/.
module_path() { # side module
  local dir=$root/$build/src
  [ "$1" = base ] && dir=$base_tree/build/plain/src
  if [ -e "$dir/twdl/lib$2.so" ]; then
    echo "$dir/twdl/lib$2.so"
  else
    echo "$dir/lib$2.so"
  fi
}

# The base's module needs libtwdl_platform.so.5; the tool has that soname
# loaded already, whose interface has not changed, and dlopen fails loudly
# when it cannot resolve a symbol.
start=$SECONDS
pids=()
for side in base current; do
  for module in twdl_bmp twdl_bmpx; do
    "$tool" "$(module_path $side $module)" "${files[@]}" >"$work/$side-$module.txt" &
    pids+=($!)
  done
done
for pid in "${pids[@]}"; do
  if ! wait "$pid"; then
    echo "module_transcript failed" >&2
    exit 2
  fi
done

compared=0 identical=0
differing=$work/differing.txt
: >"$differing"
for module in twdl_bmp twdl_bmpx; do
  # Both sides list the same files and behaviours in the same order.
  if ! cmp -s <(cut -d' ' -f1,2 "$work/base-$module.txt") \
    <(cut -d' ' -f1,2 "$work/current-$module.txt"); then
    echo "the transcripts of $module do not cover the same files" >&2
    exit 2
  fi
  paste -d' ' "$work/base-$module.txt" "$work/current-$module.txt" |
    awk -v module="$module" '$3 != $6 { print module, $1, $2, "base=" $3, "current=" $6 }' \
      >>"$differing"
  compared=$((compared + $(wc -l <"$work/base-$module.txt")))
done
different=$(wc -l <"$differing")
identical=$((compared - different))
echo "transcripts: ${#files[@]} files x 6 host behaviours x 2 modules = $compared compared," \
  "$identical identical, $different differ ($((SECONDS - start)) s)"
if [ "$different" -eq 0 ]; then
  exit 0
fi
cat "$differing"
if [ "$list" -eq 1 ]; then
  echo "differing files:"
  awk '{ print "  " $1, $2 }' "$differing" | sort -u
fi
if [ "$show" -gt 0 ]; then
  # awk rather than head reads all of its input: no broken pipe under pipefail.
  awk '{ print $1, $2 }' "$differing" | sort -u | awk -v n="$show" 'NR <= n' |
    while read -r module file; do
      echo "=== $module $file: diff of the verbose transcripts (base, current)"
      diff -u --label "base/$module" --label "current/$module" \
        <("$tool" --verbose "$(module_path base "$module")" "$file") \
        <("$tool" --verbose "$(module_path current "$module")" "$file") || true
    done
fi
exit 1
