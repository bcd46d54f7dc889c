#!/usr/bin/env bash
# Writes samples/manifest.txt: the SHA-256 of each sample's decoded pixels
# (bmpread info --digest), one "digest  file" line per sample.
# Usage: scripts/update-manifest.sh [--check] [BMPREAD]
#   --check  compare with the committed manifest instead of writing it
set -euo pipefail
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
root=$(cd "$(dirname "$0")/.." && pwd)
bmpread=$(realpath "${1:-$root/build/release/host/bmpread}")
cd "$root"
manifest=samples/manifest.txt
current=$(
  cd samples
  for f in *.bmp; do
    digest=$("$bmpread" info --digest "$f" | sed -n 's/^  sha256 *//p')
    [ -n "$digest" ] || { echo "no digest for $f" >&2; exit 1; }
    echo "$digest  $f"
  done
)
if [ $check -eq 1 ]; then
  if ! diff -u "$manifest" <(echo "$current"); then
    echo "decoded pixels differ from $manifest" >&2
    exit 1
  fi
  echo "$(wc -l <"$manifest") samples match $manifest"
else
  echo "$current" >"$manifest"
fi
