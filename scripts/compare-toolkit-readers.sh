#!/usr/bin/env bash
# What the toolkits' own BMP readers make of the samples and of truncated
# copies of them, beside our loader and plugin and the module itself.
# Usage: scripts/compare-toolkit-readers.sh [BUILD_DIR]   (default build/plain, preset plain)
# Prints one line per file: the module's answer (bmpread --digest), then for
# gdk-pixbuf and Qt, the stock reader's and ours: "same" when the pixels are
# the module's, else what came back, how many of its rows are those of the
# complete file and how many are black.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
if [ ! -x "$build/plugins/tests/toolkit_reader_report" ]; then
  cmake --preset plain -B "$build" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target toolkit_reader_report bmpread >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=() args=()
for f in samples/*.bmp; do
  name=$(basename "$f" .bmp)
  size=$(stat -c %s "$f")
  cp "$f" "$work/$name.bmp"
  head -c $((size * 2 / 3)) "$f" >"$work/$name-cut.bmp"
  files+=("$work/$name.bmp" "$work/$name-cut.bmp")
  args+=("$work/$name.bmp" "$work/$name-cut.bmp=$work/$name.bmp")
done
report=$build/plugins/tests/toolkit_reader_report
cache=$work/loaders.cache
"$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)" \
  "$build/plugins/loaders/libpixbufloader-twdl-bmp.so" >"$cache"
# Memory handed out uninitialised is filled with 0xAA, so that rows a reader
# never writes cannot pass for the rows of an image read before.
export MALLOC_PERTURB_=85
env -u GDK_PIXBUF_MODULE_FILE -u QT_PLUGIN_PATH "$report" "${args[@]}" >"$work/stock" 2>/dev/null
GDK_PIXBUF_MODULE_FILE=$cache QT_PLUGIN_PATH=$build/plugins/qt-plugins \
  "$report" "${args[@]}" >"$work/ours" 2>/dev/null

module_answer() {
  local json
  json=$("$build/host/bmpread" info --json --digest "$1" 2>/dev/null || true)
  if [[ "$json" == *'"sha256":"'* ]]; then
    json=${json##*\"sha256\":\"}
    echo "${json%%\"*}"
  else
    json=${json##*\"error\":\"}
    echo "error: ${json%%\"*}"
  fi
}

# toolkit, file, status, size, digest, rows of the complete file, black rows
# -> a short description
describe() {
  local expected=$1 status=$3 size=$4 digest=$5 same=$6 black=$7
  if [ "$digest" = "$expected" ]; then
    echo "same; $status"
  elif [ "$digest" = "-" ]; then
    echo "$status"
  else
    echo "other pixels ($size, $same rows as in the complete file, $black black); $status"
  fi
}

for f in "${files[@]}"; do
  expected=$(module_answer "$f")
  echo "== $(basename "$f"): module: $expected"
  for toolkit in gdk-pixbuf qt; do
    for kind in stock ours; do
      IFS=$'\t' read -r t file status size digest same black \
        < <(awk -F'\t' -v t="$toolkit" -v f="${f%%=*}" '$1 == t && $2 == f' "$work/$kind")
      printf '  %-10s %-5s %s\n' "$toolkit" "$kind" \
        "$(describe "$expected" "$t" "$status" "$size" "$digest" "$same" "$black")"
    done
  done
done
