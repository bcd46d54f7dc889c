#!/usr/bin/env bash
# Writes samples/manifest.txt: the SHA-256 of each sample's decoded pixels
# (bmpread info --json --digest), one "digest  file" line per sample.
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
# One run over every sample; its JSON lines give the digests, in the order
# of the files.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
current=$(
  cd samples
  files=(*.bmp)
  "$bmpread" info --json --digest "${files[@]}" | "$python" -c '
import json, sys
digests = {}
for line in sys.stdin:
    report = json.loads(line)
    digests[report["file"]] = report.get("sha256")
for name in sys.argv[1:]:
    if not digests.get(name):
        sys.exit("no digest for " + name)
    print(digests[name] + "  " + name)
' "${files[@]}"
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
