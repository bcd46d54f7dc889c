#!/usr/bin/env bash
# The same build and tests with clang, warnings as errors (preset clang).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh clang
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
  CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)} cmake --workflow --preset clang
