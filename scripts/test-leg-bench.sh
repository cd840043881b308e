#!/usr/bin/env bash
# CI leg: the benchmarks keep building and running. Each runs once for a few
# iterations; no figure is checked (timings are measurements, not tests), only
# that every benchmark and the cycle timing program run to their end.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -e bench/CMakeLists.txt ]; then
  echo "bench/CMakeLists.txt missing: benchmark leg skipped"
  exit 0
fi
scripts/install-deps.sh zlib1g-dev
dir=build-test-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLC_BUILD_HOST=OFF -DPLC_WERROR="${PLC_WERROR:-OFF}" >/dev/null
benches=()
for src in bench/*_bench.cpp; do benches+=("$(basename "$src" .cpp)"); done
ninja -C "$dir" "${benches[@]}" cycle_timing retain_save_timing slow_file_calls
for b in "${benches[@]}"; do
  echo "--- $b"
  "$dir/bench/$b" --benchmark_min_time=0.001 >/dev/null
done
echo "--- cycle_timing"
"$dir/bench/cycle_timing" --cycles 5 --warmup 1
echo "--- retain_save_timing (plain, then 150 ms per rename and sync)"
"$dir/bench/retain_save_timing" --cycles 5
PLC_SLOW_FILE_CALLS_MS=150 LD_PRELOAD="$(cd "$dir" && pwd)/tests/libslow_file_calls.so" \
  "$dir/bench/retain_save_timing" --cycles 60
