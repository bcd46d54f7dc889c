#!/usr/bin/env bash
# The Debian packages: built from a clean copy of the tree and checked with
# lintian (scripts/build-packages.sh), installed on this machine with apt,
# used through what they installed only (bmpread, a C host built with
# pkg-config, the thumbnailer through the system's loader cache, a Qt
# program through the plugin), then purged, leaving nothing behind.
# Installs into the system: run as root.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ "$(id -u)" -ne 0 ]; then
  echo "installing the packages needs root (TWDL_SKIP=packages leaves this step out)" >&2
  exit 1
fi
source=$PWD
out=$source/build/packages
bash scripts/build-packages.sh "$out"
bash scripts/deps.sh libgdk-pixbuf2.0-bin gcc g++ qt6-base-dev
mapfile -t debs < <(find "$out" -name '*.deb' ! -name '*-dbgsym_*' | sort)
packages=()
for deb in "${debs[@]}"; do
  packages+=("$(dpkg-deb -f "$deb" Package)")
done

work=$(mktemp -d)
purge() {
  apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "${packages[@]}" >/dev/null 2>&1 || true
}
trap 'purge; rm -rf "$work"' EXIT
purge
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq -o DPkg::Lock::Timeout=300 "${debs[@]}" >/dev/null
for p in "${packages[@]}"; do
  dpkg-query -L "$p"
done | sort -u >"$work/installed-paths"

# Nothing below takes anything from the source tree but input files and the
# tiny hosts' sources.
cp "$source"/samples/*.bmp "$work/"
cd "$work"
env -u LD_LIBRARY_PATH bmpread convert -q -o png ./*.bmp
[ "$(find png -name '*.png' | wc -l)" -eq "$(find . -maxdepth 1 -name '*.bmp' | wc -l)" ]
bmpread info 2bit.bmp | grep -q "^  bit count    2$"

module=$(pkg-config --variable=module twdl_bmpx)
# shellcheck disable=SC2046
gcc -o tiny_c "$source/host/tests/install/tiny_host.c" -DTWDL_BMP_MODULE="\"$module\"" \
    $(pkg-config --cflags --libs twdl_bmpx) -ldl
[ "$(env -u LD_LIBRARY_PATH ./tiny_c 2bit.bmp)" = "Windows Bitmap~*.bmp;*.dib;*.rle~: 45 x 30" ] ||
  { ./tiny_c 2bit.bmp; exit 1; }

# The stock loader refuses 2-bit files: a thumbnail shows that the package's
# loader serves through the system's cache, which its trigger regenerated.
env -u GDK_PIXBUF_MODULE_FILE gdk-pixbuf-thumbnailer -s 32 2bit.bmp thumb.png
[ -s thumb.png ]

# shellcheck disable=SC2046
g++ -std=c++17 -fPIC -o tiny_qt "$source/host/tests/install/tiny_qt.cpp" $(pkg-config --cflags --libs Qt6Gui)
[ "$(env -u QT_PLUGIN_PATH ./tiny_qt 2bit.bmp)" = "Bitmap File Reader V1.0: 45 x 30" ] ||
  { ./tiny_qt 2bit.bmp; exit 1; }

cache=$(pkg-config --variable=gdk_pixbuf_cache_file gdk-pixbuf-2.0)
grep -q twdl "$cache"
purge
trap 'rm -rf "$work"' EXIT
left=()
while read -r path; do
  [ -d "$path" ] && continue
  [ -e "$path" ] || [ -L "$path" ] && left+=("$path")
done <"$work/installed-paths"
if [ ${#left[@]} -gt 0 ]; then
  printf 'left after purge: %s\n' "${left[@]}" >&2
  exit 1
fi
if grep -q twdl "$cache"; then
  echo "the loader cache still lists the loader after purge" >&2
  exit 1
fi
echo "packages built, installed, used and purged"
