#!/usr/bin/env bash
# Builds the module and prints its version and exported operations.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${BUILD_DIR:-build/release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTWDL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
echo "module: $build/src/libtwdl_bmp.so"
nm -D --defined-only "$build/src/libtwdl_bmp.so" | awk '{print "  " $3}'
