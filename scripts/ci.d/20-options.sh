#!/usr/bin/env bash
# The build options and presets that no other step builds, each with its
# non-default value: the release preset (Release, no tests, what
# scripts/run-sample.sh builds) converts the samples; a Release build with the
# tests, warnings as errors and the toolkit plug-ins left out
# (-DTWDL_BUILD_PLUGINS=OFF) passes its tests.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

build=build/options-release
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
ctest --test-dir "$build" -N | grep -qx 'Total Tests: 0' || { echo "release preset: tests built" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/host/bmpread" info samples/*.bmp >/dev/null
"$build/host/bmpread" convert -q -j "$jobs" -o "$out" samples/*.bmp
set -- samples/*.bmp
[ "$(find "$out" -name '*.png' | wc -l)" -eq $# ]
echo "release preset: $# samples converted"

build=build/options-no-plugins
cmake --preset release -B "$build" -DTWDL_BUILD_TESTS=ON -DTWDL_WERROR=ON \
  -DTWDL_BUILD_PLUGINS=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
[ ! -e "$build/plugins" ] || { echo "plug-ins built with TWDL_BUILD_PLUGINS=OFF" >&2; exit 1; }
CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)} ctest --test-dir "$build" \
  --output-on-failure
