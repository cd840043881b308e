#!/usr/bin/env bash
# CI leg: the fuzz targets (libFuzzer + ASan + UBSan, on the sim
# backend), each for a bounded time from its seed corpus. Any finding (a
# property that fails, a sanitizer report, a crash, a hang of an input past
# 30 s) fails the leg; the reproducing input is kept under the build dir.
# Usage: scripts/test-leg-fuzz.sh   (FUZZ_SECONDS per target, default 25;
#        FUZZ_BUILD_DIR, default build-test-fuzz)
#        PLC_FUZZ_BUILD_ONLY=1 scripts/test-leg-fuzz.sh   builds the targets only
#        (scripts/test.sh does so beside the previous leg's tests)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-14 libclang-rt-14-dev
seconds=${FUZZ_SECONDS:-25}  # five targets: the leg stays a few minutes, also on a small CI machine
dir=${FUZZ_BUILD_DIR:-build-test-fuzz}
mkdir -p "$dir/artifacts"
dir=$(cd "$dir" && pwd)  # absolute: most targets move into a private working directory
fuzz/build.sh "$dir"
[ "${PLC_FUZZ_BUILD_ONLY:-0}" != 1 ] || exit 0
# One target per job at a time (each fuzzes on one core for its time).
fuzz_one() {
  local target=$1 work status=0
  # A scratch copy of the seeds: the run adds to it, the tree stays as it is.
  work=$(mktemp -d)
  cp fuzz/corpus/"$target"/* "$work"/
  local dict=()
  [ -e "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  if ! "$dir/$target" "$work" "${dict[@]}" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$target-" >"$dir/$target.log" 2>&1; then
    status=1
  fi
  rm -rf "$work"
  echo $status >"$dir/$target.status"
}
targets=(retain_file_fuzz log_rings_fuzz debugger_fuzz python_answer_fuzz modbus_request_fuzz)
jobs=${PLC_JOBS:-$(nproc)}
status=0
report() {
  local target=$1 result=$2
  echo "--- $target (${seconds}s)"
  if [ "$result" -ne 0 ]; then
    echo "FINDING in $target (log: $dir/$target.log):"
    grep -E "property failed|ERROR|runtime error|SUMMARY|Test unit written" "$dir/$target.log" | head -20 || true
    status=1
  fi
  grep -E "^Done|stat::number_of_executed_units|stat::average_exec_per_sec" "$dir/$target.log" || true
}
for target in "${targets[@]}"; do
  rm -f "$dir/$target.status"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$target" &
done
wait
for target in "${targets[@]}"; do
  report "$target" "$(cat "$dir/$target.status" 2>/dev/null || echo 1)"
done
exit $status
