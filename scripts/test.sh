#!/usr/bin/env bash
# Builds and runs every test leg: plain (a Release build, as a user makes
# it), ASan+UBSan, TSan (RelWithDebInfo; unit and integration suites each),
# then any extra legs present (package, Windows, benchmarks, fuzz). Warnings
# are errors in every leg (PLC_WERROR). Each leg's time is printed at its end
# (a sanitizer leg's tree, and the Windows leg's, is built beside the
# previous leg's tests: its build time is printed where it ends).
# Usage: scripts/test.sh [leg ...]   legs: plain asan tsan, and the extras
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=${PLC_JOBS:-$(nproc)}  # PLC_JOBS: fewer on a shared machine
# Most tests wait (for plc-host, a broker, a browser, the PLC's cycles) far
# more than they compute: ctest runs twice as many as there are jobs, so the
# waits overlap. (The browser tests take a lock of their own: one at a time.)
export PLC_TEST_JOBS=${PLC_TEST_JOBS:-$((jobs * 2))}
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

# The three trees of the plain and sanitizer legs: build type, sanitizer,
# and what each builds and runs. The library's own tests (unit, contract,
# integration) run in every leg, and so do plc-host's in-process tests (its
# parts, its core with the real library). The tests that start plc-host
# processes (with real clients, browsers, node) run in the plain and TSan
# legs only: plc-host is threaded code (a thread per front end, the core's
# debug, log and Python threads), which ThreadSanitizer checks and ASan does
# not. ASan+UBSan still check plc-host's parts through the in-process tests
# (its formats, the Modbus, MQTT and web mappings, the records, its core
# driving the real library), and the fuzz leg its request decoders. The web
# front end stays in the ASan tree (about half of its compile time): it parses
# what the network sends, and its in-process tests run under ASan+UBSan. The
# benchmarks run in the plain leg's tree (test-leg-bench.sh).
tree_args() {
  case $1 in
    plain) echo "Release -" ;;
    asan) echo "RelWithDebInfo address -DPLC_HOST_PROCESS_TESTS=OFF -DPLC_BUILD_BENCH=OFF" ;;
    tsan) echo "RelWithDebInfo thread -DPLC_BUILD_BENCH=OFF" ;;
  esac
}

build_tree() {
  local leg=$1 type=$2 sanitize=$3 start=$SECONDS
  shift 3
  [ "$sanitize" = - ] && sanitize=""
  local dir=build-test-$leg
  # The sanitizer legs need line tables for their reports, not a debugger's
  # full information: -g1 keeps every report's file:line and compiles about a
  # third faster than -g; and -O1, the level both sanitizers are made for,
  # compiles in about half the time of -O2 (these builds are most of the
  # legs' time; the plain leg builds at -O3).
  local flags=()
  [ "$type" = RelWithDebInfo ] && flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DPLC_SANITIZE="$sanitize" -DPLC_WERROR=ON \
    "${flags[@]}" "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  echo "--- the $leg tree built in $((SECONDS - start)) s"
}
export -f build_tree
export jobs

# While a leg's tests run (they mostly wait), the next leg's tree is built
# beside them at a lower priority, its output in build-test-<leg>/prebuild.log;
# that leg then only waits for it. A build still running when this script
# ends (a failed leg) is ended with it.
declare -A prebuild_pid=()
trap 'for pid in "${prebuild_pid[@]}"; do kill -- "-$pid" 2>/dev/null || true; done' EXIT
prebuild() {
  local leg=$1 args
  if [ "$leg" = windows ]; then
    mkdir -p build-test-windows
    echo "--- building the windows leg's tree beside these tests (build-test-windows/prebuild.log)"
    setsid nice -n 10 env PLC_WINDOWS_BUILD_ONLY=1 bash scripts/test-leg-windows.sh </dev/null \
      >build-test-windows/prebuild.log 2>&1 &
    prebuild_pid[$leg]=$!
    return
  fi
  read -ra args <<<"$(tree_args "$leg")"
  mkdir -p "build-test-$leg"
  echo "--- building the $leg tree beside these tests (build-test-$leg/prebuild.log)"
  setsid nice -n 10 bash -c 'build_tree "$@"' _ "$leg" "${args[@]}" </dev/null >"build-test-$leg/prebuild.log" 2>&1 &
  prebuild_pid[$leg]=$!
}

run_leg() {
  local leg=$1 next=$2 args
  read -ra args <<<"$(tree_args "$leg")"
  if [ -n "${prebuild_pid[$leg]:-}" ]; then
    local status=0
    wait "${prebuild_pid[$leg]}" || status=$?
    unset "prebuild_pid[$leg]"
    tail -n 40 "build-test-$leg/prebuild.log"
    [ "$status" -eq 0 ] || { echo "the $leg tree did not build (build-test-$leg/prebuild.log)" >&2; exit 1; }
  else
    build_tree "$leg" "${args[@]}"
  fi
  [ -z "$next" ] || prebuild "$next"
  (cd "build-test-$leg" && ctest --output-on-failure -j "$PLC_TEST_JOBS" -L 'unit|integration' --timeout 300)
}

timed() {
  local name=$1 start=$SECONDS
  shift
  echo "=== leg: $name"
  "$@"
  echo "=== leg $name took $((SECONDS - start)) s"
}

# The leg with a tree to build that follows leg number $1 in the list, if
# any: a plain or sanitizer leg, or the Windows leg (its cross build).
next_tree_leg() {
  local i
  for ((i = $1 + 1; i < ${#legs[@]}; i++)); do
    case ${legs[$i]} in
      plain|asan|tsan) echo "${legs[$i]}"; return ;;
      extras|windows) [ -e scripts/test-leg-windows.sh ] && echo windows; return ;;
    esac
  done
}

# A leg's script run after its tree was built beside the previous leg.
run_extra() {
  local leg=$1
  if [ -n "${prebuild_pid[$leg]:-}" ]; then
    local status=0
    wait "${prebuild_pid[$leg]}" || status=$?
    unset "prebuild_pid[$leg]"
    tail -n 5 "build-test-$leg/prebuild.log"
    [ "$status" -eq 0 ] || { cat "build-test-$leg/prebuild.log" >&2; echo "the $leg tree did not build" >&2; exit 1; }
  fi
  bash "scripts/test-leg-$leg.sh"
}

for i in "${!legs[@]}"; do
  leg=${legs[$i]}
  case $leg in
    plain|asan|tsan) timed "$leg" run_leg "$leg" "$(next_tree_leg "$i")" ;;
    extras)
      for extra in scripts/test-leg-*.sh; do
        [ -e "$extra" ] || continue
        timed "$(basename "$extra" .sh | sed 's/^test-leg-//')" run_extra "$(basename "$extra" .sh | sed 's/^test-leg-//')"
      done ;;
    *) if [ -e "scripts/test-leg-$leg.sh" ]; then timed "$leg" run_extra "$leg"; else echo "unknown leg $leg" >&2; exit 2; fi ;;
  esac
done
echo "all legs passed"
