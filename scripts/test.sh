#!/usr/bin/env bash
# Builds and runs every test leg: plain (a Release build, as a user makes
# it), ASan+UBSan, TSan (RelWithDebInfo; unit and integration suites each),
# then any extra legs present (package, Windows, benchmarks, fuzz). Warnings
# are errors in every leg (PLC_WERROR). Each leg's time is printed at its end.
# Usage: scripts/test.sh [leg ...]   legs: plain asan tsan, and the extras
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${PLC_JOBS:-$(nproc)}  # PLC_JOBS: fewer on a shared machine
legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(plain asan tsan extras)

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
# plc-host ignores the embedded interpreter's own allocations; the list of what was
# ignored would otherwise end up in the output of every host test.
export LSAN_OPTIONS=print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The extra legs see it too.
export PLC_WERROR=ON

run_leg() {
  local leg=$1 type=$2 sanitize=$3
  local dir=build-test-$leg
  # The sanitizer legs need line tables for their reports, not a debugger's
  # full information: -g1 keeps every report's file:line and compiles about a
  # third faster than -g (these builds are most of the legs' time).
  local flags=()
  [ "$type" = RelWithDebInfo ] && flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DPLC_SANITIZE="$sanitize" -DPLC_WERROR=ON \
    "${flags[@]}" >/dev/null
  ninja -C "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" -L 'unit|integration' --timeout 300)
}

timed() {
  local name=$1 start=$SECONDS
  shift
  echo "=== leg: $name"
  "$@"
  echo "=== leg $name took $((SECONDS - start)) s"
}

for leg in "${legs[@]}"; do
  case $leg in
    plain) timed plain run_leg plain Release "" ;;
    asan) timed asan run_leg asan RelWithDebInfo address ;;
    tsan) timed tsan run_leg tsan RelWithDebInfo thread ;;
    extras)
      for extra in scripts/test-leg-*.sh; do
        [ -e "$extra" ] || continue
        timed "$(basename "$extra" .sh | sed 's/^test-leg-//')" bash "$extra"
      done ;;
    *) if [ -e "scripts/test-leg-$leg.sh" ]; then timed "$leg" bash "scripts/test-leg-$leg.sh"; else echo "unknown leg $leg" >&2; exit 2; fi ;;
  esac
done
echo "all legs passed"
