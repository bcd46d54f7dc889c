#!/usr/bin/env bash
# Builds the given Windows presets (default: mingw-x86_64 mingw-i686) and runs
# their tests under Wine, in parallel, with one Wine server kept up for the
# whole run: Wine starts a process per test, and a server started anew for
# each one makes a serial run of one DLL's tests take minutes.
# Needs the cross compilers and Wine (scripts/ci.d/40-windows.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(mingw-x86_64 mingw-i686)
jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}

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
# The session's own processes (services.exe and the others) start with the
# first program and stay with the server: start them here, holding none of
# the pipes through which ctest reads a test's output.
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT
wine wineboot </dev/null >/dev/null 2>&1

# bmpread.exe is compared with the Linux tool of the main build when there is
# one (scripts/test.sh builds it first), else with the committed manifest.
linux_bmpread=$PWD/build/plain/host/bmpread
[ -x "$linux_bmpread" ] || linux_bmpread=

for preset in "${presets[@]}"; do
  echo "== $preset"
  cmake --preset "$preset" -DTWDL_LINUX_BMPREAD="$linux_bmpread" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  # Wine's own process now and then dies at exit under load (a SIGSEGV of the
  # loader after the program has passed); the tests are deterministic, so a
  # real failure fails every try.
  ctest --preset "$preset" -j "$jobs" --repeat until-pass:3
done

# The archive a Windows user unpacks, made from the two builds and run from
# a path with spaces.
if [[ " ${presets[*]} " == *" mingw-x86_64 "* && " ${presets[*]} " == *" mingw-i686 "* ]]; then
  bash scripts/windows-archive.sh "$linux_bmpread"
fi
