#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: the main
# test suite, then each further suite in scripts/ci.d (sanitizers, fuzzing,
# cross builds), in name order, printing how long each step took.
# The builds are the presets of CMakePresets.json, each in build/PRESET.
#
# TWDL_SKIP leaves out further suites by name, comma-separated, for machines
# that lack their tools: for example TWDL_SKIP=windows,fuzz skips
# scripts/ci.d/40-windows.sh and scripts/ci.d/40-fuzz.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
IFS=, read -r -a skip <<<"${TWDL_SKIP:-}"
start=$SECONDS
bash scripts/deps.sh
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
cmake --workflow --preset plain
echo "== main build and tests: $((SECONDS - start)) s"
for step in scripts/ci.d/*.sh; do
  [ -e "$step" ] || continue
  name=$(basename "$step" .sh)
  name=${name#*-}
  skipped=
  for s in "${skip[@]}"; do
    [ "$s" = "$name" ] && skipped=1
  done
  if [ -n "$skipped" ]; then
    echo "== $step: skipped (TWDL_SKIP)"
    continue
  fi
  echo "== $step"
  step_start=$SECONDS
  bash "$step"
  echo "== $step: $((SECONDS - step_start)) s"
done
echo "== all steps: $((SECONDS - start)) s"
