#!/usr/bin/env bash
# Writes the gdk-pixbuf loaders caches that the two install forms of the
# README produce, with the system's own loaders and ours:
#   OUT/system/loaders.cache  as after a system-wide install: a loader folder
#     holding the system's loaders and ours, listed by
#     gdk-pixbuf-query-loaders --update-cache, which sorts them by file name;
#   OUT/user.cache  the README's per-user cache: the system's loaders, then ours.
# Usage: make_install_caches.sh QUERY_LOADERS MODULEDIR LOADER OUT [PRELOAD]
set -euo pipefail
query=$1 moduledir=$2 loader=$3 out=$4 preload=${5:-}
if [ -n "$preload" ]; then
  export LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0
fi
rm -rf "$out"
mkdir -p "$out/system/loaders"
ln -s "$moduledir"/*.so "$out/system/loaders/"
cp "$loader" "$out/system/loaders/"
GDK_PIXBUF_MODULEDIR=$out/system/loaders GDK_PIXBUF_MODULE_FILE=$out/system/loaders.cache \
  "$query" --update-cache
"$query" "$moduledir"/*.so "$loader" >"$out/user.cache"

# Both list the system's BMP loader and ours, ours after it.
for cache in "$out/system/loaders.cache" "$out/user.cache"; do
  grep "^\"/" "$cache" | grep "bmp\\.so\"$" | grep -n "" >"$out/order"
  grep -q '^1:.*/libpixbufloader-bmp\.so"$' "$out/order"
  grep -q '^2:.*/libpixbufloader-twdl-bmp\.so"$' "$out/order"
done
rm "$out/order"
