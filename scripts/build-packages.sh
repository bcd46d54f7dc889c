#!/usr/bin/env bash
# Builds the Debian packages from the tracked files of the tree (a clean
# copy, so that no build directory or stray file reaches them) and checks
# them with lintian, which must report no error and no warning.
# Usage: scripts/build-packages.sh [OUT_DIR]   (default: build/packages)
# The .deb files end up in OUT_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh debhelper dpkg-dev lintian cmake pkgconf scdoc libpng-dev zlib1g-dev libdeflate-dev \
  libssl-dev libgdk-pixbuf-2.0-dev qt6-base-dev
out=${1:-build/packages}
version=$(sed -n 's/^project(twdl_bmp VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changelog_version=$(dpkg-parsechangelog -S Version)
if [ "$version" != "$changelog_version" ]; then
  echo "debian/changelog is at $changelog_version, the project at $version" >&2
  exit 1
fi
rm -rf "$out"
mkdir -p "$out/src/twdl-bmp-$version"
out=$(cd "$out" && pwd)
git ls-files -z | xargs -0 tar -cf - | tar -xf - -C "$out/src/twdl-bmp-$version"
(cd "$out/src/twdl-bmp-$version" && dpkg-buildpackage -us -uc -b -j"$(nproc)") >"$out/build.log" 2>&1 ||
  { tail -n 40 "$out/build.log" >&2; exit 1; }
mv "$out"/src/*.deb "$out"/src/*.changes "$out"/src/*.buildinfo "$out/"
rm -rf "$out/src"
lintian --fail-on error,warning --pedantic "$out"/*.changes
ls "$out"/*.deb
