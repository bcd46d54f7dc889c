#!/usr/bin/env bash
# The tests again under AddressSanitizer and UndefinedBehaviorSanitizer, with
# no recovery (preset asan): writes past a scratch row or a host buffer, and
# row addresses formed outside a buffer, fail here even where the plain build
# cannot see them.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh cmake make clang libclang-rt-14-dev libgtest-dev libpng-dev libjpeg-dev libssl-dev pkgconf liblcms2-dev libdeflate-dev
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} \
  CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)} cmake --workflow --preset asan
