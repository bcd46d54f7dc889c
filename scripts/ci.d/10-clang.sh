#!/usr/bin/env bash
# The same build and tests with clang, warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh clang
build=build/ci-clang
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTWDL_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
