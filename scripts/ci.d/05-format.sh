#!/usr/bin/env bash
# Every C and C++ source follows the committed clang-format style.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/deps.sh clang-format
git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "formatting: clean"
