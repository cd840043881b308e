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
# The plain leg's Release tree, when it is there: its runtime and host are
# the same objects, so only the benchmarks themselves are compiled here.
dir=${PLC_BENCH_BUILD_DIR:-build-test-plain}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLC_WERROR="${PLC_WERROR:-OFF}" >/dev/null
benches=()
for src in bench/*_bench.cpp; do benches+=("$(basename "$src" .cpp)"); done
ninja -C "$dir" -j "${PLC_JOBS:-$(nproc)}" "${benches[@]}" cycle_timing host_cycle retain_save_timing slow_file_calls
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
echo "--- host_cycle (each waiter placement)"
for w in any same other; do "$dir/bench/host_cycle" --cycles 10 --blocks 1 --warmup 1 --waiter $w >/dev/null; done
