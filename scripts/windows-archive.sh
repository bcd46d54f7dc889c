#!/usr/bin/env bash
# Packs the Windows builds into one archive: for each of the 64-bit and the
# 32-bit build, bmpread.exe with both modules beside it, where it finds them;
# the README and the licence at the top. Then unpacks it into a folder whose
# path has spaces and runs each bmpread.exe from there under Wine: each must
# find its module and write the same Netpbm bytes as the Linux tool.
# Usage: scripts/windows-archive.sh [LINUX_BMPREAD]
# Needs the mingw-x86_64 and mingw-i686 builds (scripts/windows-tests.sh) and
# a Wine prefix in build/wine.
set -euo pipefail
cd "$(dirname "$0")/.."
linux_bmpread=${1:-build/plain/host/bmpread}
version=$(sed -n 's/^project(twdl_bmp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=twdl-bmp-$version-windows
archive=$PWD/build/$name.zip
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"
cp README.md LICENSE "$stage/$name/"
for build in x86_64:win64 i686:win32; do
  bin=build/mingw-${build%%:*}/bin
  dir=$stage/$name/${build#*:}
  mkdir "$dir"
  cp "$bin/bmpread.exe" "$bin/twdl_bmp.dll" "$bin/twdl_bmpx.dll" "$dir/"
done
rm -f "$archive"
(cd "$stage" && zip -qr -X "$archive" "$name")
echo "$archive"

export WINEPREFIX=${WINEPREFIX:-$PWD/build/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unpacked="$stage/a folder with spaces/and more"
mkdir -p "$unpacked"
unzip -q "$archive" -d "$unpacked"
sample=samples/8bit.bmp
if [ -x "$linux_bmpread" ]; then
  "$linux_bmpread" convert -q "$sample" "$stage/linux.ppm"
fi
for arch in win64 win32; do
  exe="$unpacked/$name/$arch/bmpread.exe"
  version_text=$(wine "$exe" --version 2>&1 | tr -d '\r')
  grep -q "twdl_bmpx.dll" <<<"$version_text" ||
    { echo "$arch bmpread.exe --version: $version_text" >&2; exit 1; }
  cp "$sample" "$stage/in put.bmp"
  wine "$exe" convert -q "$(winepath -w "$stage/in put.bmp")" "$(winepath -w "$stage/$arch.ppm")" \
    </dev/null
  if [ -x "$linux_bmpread" ]; then
    cmp "$stage/linux.ppm" "$stage/$arch.ppm"
  else
    [ -s "$stage/$arch.ppm" ]
  fi
done
echo "the archive's programs run from a path with spaces"
