#!/usr/bin/env bash
# Builds and runs every test leg: plain (a Release build, as a user makes
# it), ASan+UBSan, TSan (RelWithDebInfo; unit and integration suites each),
# then any extra legs present (package, Windows, benchmarks, fuzz). Warnings
# are errors in every leg (PLC_WERROR). Each leg's time is printed at its end
# (the trees after the first, the fuzz targets' and the Windows leg's among
# them, are built beside the first leg's tests and the next ones: a tree's
# build time is printed at the end of its prebuild.log).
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
# TSan leg leaves out the host tests whose subject is what runs beside
# plc-host, not its threads: the page's code in Chromium (Web.Browser,
# Web.Page, Web.RecordsBrowser) and the OPC UA gateway's wire (OpcUa.Wire);
# the requests they make of plc-host are made under TSan by Web.Api,
# Web.RecordsApi, the stream tests, Web.Login (in Chromium too) and the other
# OpcUa tests. The benchmarks run in the plain leg's tree (test-leg-bench.sh).
# The ASan tree compiles plc-host's files and the test programs at -O0 (the
# library's own code stays at -O1): with UBSan's checks in, -O1 takes about
# twice as long to compile there (the web front end alone 314 against 157
# CPU-s), and ASan and UBSan check at -O0 every access and operation they
# check at -O1 (none is optimised away).
tree_args() {
  case $1 in
    plain) echo "Release -" ;;
    asan) echo "RelWithDebInfo address -DPLC_HOST_PROCESS_TESTS=OFF -DPLC_BUILD_BENCH=OFF -DPLC_HOST_CODE_FLAGS=-O0 -DPLC_TEST_CODE_FLAGS=-O0" ;;
    tsan) echo "RelWithDebInfo thread -DPLC_BUILD_BENCH=OFF -DPLC_HOST_CLIENT_SIDE_TESTS=OFF" ;;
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
    "${flags[@]}" "$@" >/dev/null || return
  # (Each step returns its failure itself: the prebuilds call this where
  # errexit does not apply.)
  ninja -C "$dir" -j "$jobs" || return
  echo "--- the $leg tree built in $((SECONDS - start)) s"
}
export -f build_tree
export jobs

# While the first leg's tests run (they mostly wait), the trees of the legs
# after it are built beside them, one after another, at a lower priority: the
# sanitizer trees, then the fuzz targets and the Windows leg's cross build
# (those two by their leg's own script, told to build only). So no core is
# idle while a tree is still to build. Each build's output goes to
# build-test-<leg>/prebuild.log and its exit status to prebuild.status; a leg
# then only waits for its own. A build still running when this script ends
# (a failed leg) is ended with it.
prebuild_pid=""
trap '[ -z "$prebuild_pid" ] || kill -- "-$prebuild_pid" 2>/dev/null || true' EXIT
prebuilt=" "  # the legs whose tree the chain builds, each between spaces
prebuild_one() {
  local leg=$1 args status=0
  if [ "$leg" = windows ] || [ "$leg" = fuzz ]; then
    env "PLC_${leg^^}_BUILD_ONLY=1" bash "scripts/test-leg-$leg.sh" </dev/null >"build-test-$leg/prebuild.log" 2>&1 ||
      status=$?
  else
    read -ra args <<<"$(tree_args "$leg")"
    build_tree "$leg" "${args[@]}" </dev/null >"build-test-$leg/prebuild.log" 2>&1 || status=$?
  fi
  echo "$status" >"build-test-$leg/prebuild.status"
  return "$status"
}
export -f prebuild_one tree_args
prebuild() {
  [ $# -gt 0 ] || return 0
  local leg
  for leg in "$@"; do
    mkdir -p "build-test-$leg"
    rm -f "build-test-$leg/prebuild.status"
    prebuilt+="$leg "
  done
  echo "--- building beside these tests, one after another: $* (build-test-<leg>/prebuild.log)"
  setsid nice -n 10 bash -c 'for leg in "$@"; do prebuild_one "$leg" || exit 1; done' _ "$@" </dev/null >/dev/null 2>&1 &
  prebuild_pid=$!
}

# Waits for the chain to have built the tree of leg $1; its log's end
# ($2 lines) is shown. False when that build failed or the chain ended
# before it (an earlier build failed).
wait_prebuilt() {
  local leg=$1 lines=$2 status=""
  while [ ! -e "build-test-$leg/prebuild.status" ] && kill -0 "$prebuild_pid" 2>/dev/null; do sleep 1; done
  [ -e "build-test-$leg/prebuild.status" ] && status=$(cat "build-test-$leg/prebuild.status")
  tail -n "$lines" "build-test-$leg/prebuild.log" 2>/dev/null || true
  [ "$status" = 0 ]
}

run_leg() {
  local leg=$1 args
  shift
  read -ra args <<<"$(tree_args "$leg")"
  if [[ $prebuilt == *" $leg "* ]]; then
    wait_prebuilt "$leg" 40 || { echo "the $leg tree did not build (build-test-$leg/prebuild.log)" >&2; exit 1; }
  else
    build_tree "$leg" "${args[@]}"
    # shellcheck disable=SC2068
    prebuild $@
  fi
  (cd "build-test-$leg" && ctest --output-on-failure -j "$PLC_TEST_JOBS" -L 'unit|integration' --timeout 300)
}

timed() {
  local name=$1 start=$SECONDS
  shift
  echo "=== leg: $name"
  "$@"
  echo "=== leg $name took $((SECONDS - start)) s"
}

# The legs with a tree to build that follow leg number $1 in the list, in
# the order they run: the plain and sanitizer legs, and of the extra legs
# the fuzz targets and the Windows leg's cross build.
next_tree_legs() {
  local i extra
  for ((i = $1 + 1; i < ${#legs[@]}; i++)); do
    case ${legs[$i]} in
      plain|asan|tsan) echo "${legs[$i]}" ;;
      extras)
        for extra in fuzz windows; do
          if [ -e "scripts/test-leg-$extra.sh" ]; then echo "$extra"; fi
        done ;;
      windows|fuzz) if [ -e "scripts/test-leg-${legs[$i]}.sh" ]; then echo "${legs[$i]}"; fi ;;
    esac
  done
  return 0
}

# A leg's script run after its tree was built beside the previous leg.
run_extra() {
  local leg=$1
  if [[ $prebuilt == *" $leg "* ]]; then
    wait_prebuilt "$leg" 5 || { cat "build-test-$leg/prebuild.log" >&2; echo "the $leg tree did not build" >&2; exit 1; }
  fi
  bash "scripts/test-leg-$leg.sh"
}

for i in "${!legs[@]}"; do
  leg=${legs[$i]}
  case $leg in
    # shellcheck disable=SC2046
    plain|asan|tsan) timed "$leg" run_leg "$leg" $(next_tree_legs "$i") ;;
    extras)
      for extra in scripts/test-leg-*.sh; do
        [ -e "$extra" ] || continue
        timed "$(basename "$extra" .sh | sed 's/^test-leg-//')" run_extra "$(basename "$extra" .sh | sed 's/^test-leg-//')"
      done ;;
    *) if [ -e "scripts/test-leg-$leg.sh" ]; then timed "$leg" run_extra "$leg"; else echo "unknown leg $leg" >&2; exit 2; fi ;;
  esac
done
echo "all legs passed"
