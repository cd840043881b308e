#!/usr/bin/env bash
# Builds and runs every test leg: plain, ASan+UBSan, TSan (unit and
# integration suites each), then any extra legs present (Windows, fuzz).
# Usage: scripts/test.sh [leg ...]   legs: plain asan tsan, and the extras
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(plain asan tsan extras)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
# plc-host ignores the embedded interpreter's own allocations; the list of what was
# ignored would otherwise end up in the output of every host test.
export LSAN_OPTIONS=print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_leg() {
  local leg=$1 sanitize=$2
  local dir=build-test-$leg
  echo "=== leg: $leg"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLC_SANITIZE="$sanitize" >/dev/null
  ninja -C "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -L 'unit|integration' --timeout 300)
}

for leg in "${legs[@]}"; do
  case $leg in
    plain) run_leg plain "" ;;
    asan) run_leg asan address ;;
    tsan) run_leg tsan thread ;;
    extras)
      for extra in scripts/test-leg-*.sh; do
        [ -e "$extra" ] || continue
        echo "=== leg: $(basename "$extra" .sh | sed 's/^test-leg-//')"
        bash "$extra"
      done ;;
    *) if [ -e "scripts/test-leg-$leg.sh" ]; then bash "scripts/test-leg-$leg.sh"; else echo "unknown leg $leg" >&2; exit 2; fi ;;
  esac
done
echo "all legs passed"
