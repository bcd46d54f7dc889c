#!/usr/bin/env bash
# Builds the benchmarks (Release), runs the module benchmark, then the end-to-end
# conversions. Installs what is missing from Debian's packages when run as root.
# Usage: bench/run.sh [benchmark flags...]   (BUILD_DIR, default build/bench)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake make g++ libpng-dev libjpeg-dev pkg-config libbenchmark-dev libstb-dev \
  libfreeimage-dev qt6-base-dev libpython3-dev \
  libsdl2-dev libgdk-pixbuf-2.0-dev imagemagick python3-pil time
# Preset bench; BUILD_DIR puts its build elsewhere.
build=${BUILD_DIR:-build/bench}
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
"$build/bench/twdl_bench" "$@"
"$build/bench/twdl_bench_rare"
bash bench/e2e.sh "$build"
