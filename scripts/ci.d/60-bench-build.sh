#!/usr/bin/env bash
# Builds the benchmarks (preset bench, warnings as errors) without running
# them: bench/run.sh runs them.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh pkg-config libbenchmark-dev libstb-dev libsdl2-dev libgdk-pixbuf-2.0-dev \
  libfreeimage-dev qt6-base-dev libpython3-dev
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" --target twdl_bench twdl_bench_gen twdl_bench_rare
