#!/usr/bin/env bash
# CI leg: the fuzz targets (libFuzzer + ASan + UBSan, on the sim
# backend), each for a bounded time from its seed corpus. Any finding (a
# property that fails, a sanitizer report, a crash, a hang of an input past
# 30 s) fails the leg; the reproducing input is kept under the build dir.
# Usage: scripts/test-leg-fuzz.sh   (FUZZ_SECONDS per target, default 25;
#        FUZZ_BUILD_DIR, default build-test-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh clang-14 libclang-rt-14-dev
seconds=${FUZZ_SECONDS:-25}  # five targets: the leg stays a few minutes, also on a small CI machine
dir=${FUZZ_BUILD_DIR:-build-test-fuzz}
mkdir -p "$dir/artifacts"
dir=$(cd "$dir" && pwd)  # absolute: most targets move into a private working directory
fuzz/build.sh "$dir"
status=0
for target in retain_file_fuzz log_rings_fuzz debugger_fuzz python_answer_fuzz modbus_request_fuzz; do
  # A scratch copy of the seeds: the run adds to it, the tree stays as it is.
  work=$(mktemp -d)
  cp fuzz/corpus/"$target"/* "$work"/
  dict=()
  [ -e "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  echo "--- $target (${seconds}s)"
  if ! "$dir/$target" "$work" "${dict[@]}" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$target-" >"$dir/$target.log" 2>&1; then
    echo "FINDING in $target (log: $dir/$target.log):"
    grep -E "property failed|ERROR|runtime error|SUMMARY|Test unit written" "$dir/$target.log" | head -20 || true
    status=1
  fi
  grep -E "^Done|stat::number_of_executed_units|stat::average_exec_per_sec" "$dir/$target.log" || true
  rm -rf "$work"
done
exit $status
