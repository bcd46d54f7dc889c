#!/usr/bin/env bash
# The tests that run threads under ThreadSanitizer (preset tsan).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh cmake make clang libclang-rt-14-dev libgtest-dev libpng-dev libjpeg-dev libssl-dev pkgconf liblcms2-dev libdeflate-dev
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
  CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)} cmake --workflow --preset tsan
