#!/usr/bin/env bash
# Builds the benchmarks (warnings as errors) without running them:
# bench/run.sh runs them.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh pkg-config libbenchmark-dev libstb-dev libsdl2-dev libgdk-pixbuf-2.0-dev
build=build/ci-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTWDL_WERROR=ON -DTWDL_BUILD_TESTS=OFF \
  -DTWDL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target twdl_bench twdl_bench_gen
