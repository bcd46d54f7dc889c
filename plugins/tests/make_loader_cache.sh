#!/usr/bin/env bash
# Writes a gdk-pixbuf loaders cache that lists only the given loader, made by
# the toolkit's own gdk-pixbuf-query-loaders.
# Usage: make_loader_cache.sh QUERY_LOADERS LOADER OUT [PRELOAD]
# PRELOAD is the sanitizer runtime that a sanitized loader needs in a program
# built without it (with the C++ runtime, which its interceptors need loaded
# first).
set -euo pipefail
query=$1 loader=$2 out=$3 preload=${4:-}
if [ -n "$preload" ]; then
  export LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0
fi
"$query" "$loader" >"$out.tmp"
grep -q "\"$loader\"" "$out.tmp"
grep -q '"bmp"' "$out.tmp"
mv "$out.tmp" "$out"
