#!/usr/bin/env bash
# A bounded fuzz run of every fuzz target; fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/../.."
FUZZ_SECONDS=${FUZZ_SECONDS:-90} bash scripts/fuzz.sh
