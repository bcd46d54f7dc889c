#!/usr/bin/env bash
# Builds the fuzz targets (preset fuzz) and fuzzes each of them for a bounded
# time, all targets at once, starting from the seed corpus made by the fixture
# writer. Fails on any finding: crash, sanitizer report, timeout, leak or
# memory limit. Findings go to build/fuzz/fuzz/findings/TARGET/.
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_WORKERS  fuzzing processes per target (default: a quarter of the cores)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake make clang libclang-rt-14-dev libgtest-dev libpng-dev libjpeg-dev libssl-dev pkgconf liblcms2-dev libdeflate-dev
seconds=${FUZZ_SECONDS:-60}
workers=${FUZZ_WORKERS:-$(($(nproc) / 4 > 0 ? $(nproc) / 4 : 1))}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
out=build/fuzz/fuzz
rm -rf "$out/seeds" "$out/findings"
"$out/make_corpus" "$out/seeds/bmp_file" "$out/seeds/bmp_host"
# The module's memory follows the file and the host's buffers: a header block
# is at most about 64 KiB beyond the file, and rows need none. The driver's
# largest buffer is a whole read of 1 MiB, so any allocation past 128 MB is
# a finding.
options=(-max_total_time="$seconds" -fork="$workers" -ignore_crashes=0 -ignore_timeouts=0
  -ignore_ooms=0 -timeout=25 -max_len=4096 -malloc_limit_mb=128 -rss_limit_mb=2048)
pids=()
# The extended module's targets (bmpx_) start from the same seeds.
# The colour target starts from the BMP files.
targets=(bmp_file bmp_host bmpx_file bmpx_host colour_profile)
for target in "${targets[@]}"; do
  seeds=${target/bmpx_/bmp_}
  seeds=${seeds/colour_profile/bmp_file}
  mkdir -p "$out/work/$target" "$out/findings/$target"
  echo "fuzz: $out/${target}_fuzzer ${options[*]} $out/work/$target $out/seeds/$seeds"
  "$out/${target}_fuzzer" "${options[@]}" -artifact_prefix="$out/findings/$target/" \
    "$out/work/$target" "$out/seeds/$seeds" >"$out/findings/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
done
for target in "${targets[@]}"; do
  # Slow units are kept for a look but are no finding; a timeout is.
  if [ -n "$(ls -A "$out/findings/$target" | grep -v '^slow-unit-')" ]; then
    failed=1
  fi
  tail -n 3 "$out/findings/$target.log"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz: findings in $out/findings (replay with $out/TARGET_replay FILE)" >&2
  ls -l "$out"/findings/*/ >&2
  exit 1
fi
echo "fuzz: no findings in ${seconds}s per target"
