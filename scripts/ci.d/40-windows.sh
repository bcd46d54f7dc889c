#!/usr/bin/env bash
# The Windows module and host library, 64-bit and 32-bit, cross-built with
# mingw-w64 and tested under Wine; the PNG files the Windows build writes are
# decoded with the system's libpng. Run as root, it installs the cross
# compilers and Wine (the 32-bit Wine needs the i386 architecture); otherwise
# it needs them present.
set -euo pipefail
cd "$(dirname "$0")/../.."
packages=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix googletest wine wine64 wine32:i386
  gcc pkg-config libpng-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (install them, or run as root)" >&2
    exit 1
  fi
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A Wine prefix of the build's own, made before the builds (which list the
# tests by running the programs) so that no two programs race to create it.
mkdir -p build
export WINEPREFIX="$PWD/build/wine"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if ! wine wineboot --init >build/wineboot.log 2>&1; then
  cat build/wineboot.log >&2
  exit 1
fi
wineserver -w
# One wineserver for the whole step, rather than one started and stopped
# around each of the many short test programs.
# The session's own processes (services.exe and the others) start with the
# first program and stay with the server: start them here, holding none of
# the pipes through which ctest reads a test's output.
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine wineboot </dev/null >/dev/null 2>&1

# bmpread.exe is compared with the Linux tool of the main build when there is
# one (scripts/test.sh builds it first), else with the committed manifest.
linux_build=${BUILD_DIR:-build/ci}
case $linux_build in /*) ;; *) linux_build=$PWD/$linux_build ;; esac
linux_bmpread=$linux_build/host/bmpread
[ -x "$linux_bmpread" ] || linux_bmpread=

for preset in mingw-x86_64 mingw-i686; do
  echo "== $preset"
  cmake --preset "$preset" -DTWDL_LINUX_BMPREAD="$linux_bmpread" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  # Wine's own process now and then dies at exit under load (a SIGSEGV of the
  # loader after the program has passed); the tests are deterministic, so a
  # real failure fails every try.
  ctest --preset "$preset" -j "$(nproc)" --repeat until-pass:3
done
