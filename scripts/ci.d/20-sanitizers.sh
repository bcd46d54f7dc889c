#!/usr/bin/env bash
# The whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (no recovery), and the tests that run threads under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh cmake make clang libclang-rt-14-dev libgtest-dev
cmake --workflow --preset asan
cmake --workflow --preset tsan
