#!/usr/bin/env bash
# The windows leg: cross-builds PLC_Veldra.dll, plc-host.exe and the unit and
# integration suites with mingw-w64 as a Release build, runs them under Wine
# (a host linking the import library among them), checks the DLL's export
# table against tests/data/exports.txt, runs plc-host.exe (3 s, then a forced
# run, a retain file decoded, the variables listed), makes the ZIP package
# and runs plc-host.exe from it (its help and refusals, its web front end
# with Linux clients: the API and the page in Chromium; a C host built with
# the ZIP's pkg-config flags); and checks that the README's configure
# command works without a cross-built GoogleTest.
# Usage: scripts/test-leg-windows.sh        (build dir: build-test-windows)
#        PLC_WINDOWS_BUILD_ONLY=1 scripts/test-leg-windows.sh   cross-builds only
#        (scripts/test.sh does so beside the previous leg's tests)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine64 googletest

dir=${PLC_WINDOWS_BUILD_DIR:-build-test-windows}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
jobs=${PLC_JOBS:-$(nproc)}  # PLC_JOBS: fewer on a shared machine
toolchain=$root/cmake/mingw-w64-x86_64.cmake

# GoogleTest from Debian's source package, cross-built with the same
# toolchain into a prefix of the build directory (once per build directory).
gtest=$dir/gtest
if [ ! -e "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "--- cross-building GoogleTest"
  cmake -S /usr/src/googletest -B "$dir/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest" >/dev/null
  ninja -C "$dir/gtest-build" -j "$jobs" install >/dev/null
fi

build_only=${PLC_WINDOWS_BUILD_ONLY:-0}

# A fresh Wine prefix in the build directory, quiet.
#
# The first Wine process of a prefix starts Wine's own services (the wine
# server, services.exe, explorer.exe, ...), and they inherit its standard
# output and error: were that a test's, ctest (or the test discovery of the
# build) would wait for an end of file those services never give. So the
# server is started here for the whole leg, persistent (-p), and one warm-up
# process starts the services with their output on /dev/null; no test
# process is ever the one that starts them. The server is ended (-k) when the
# leg ends, whichever way.
# (The build needs it too: it lists each test program's tests under Wine.)
export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || wine=$(command -v wine)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
echo "--- preparing the Wine prefix"
"$wine" wineboot --init </dev/null >/dev/null 2>&1
"$wineserver" -w  # the server wineboot started ends and saves the prefix
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
"$wineserver" -p </dev/null >/dev/null 2>&1
"$wine" cmd /c exit </dev/null >/dev/null 2>&1  # the warm-up: Wine's services start here

echo "--- cross-building"
configure() {
  cmake -S . -B "$dir/main" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$gtest" \
    -DCMAKE_BUILD_TYPE=Release -DPLC_BUILD_HOST=ON -DPLC_WERROR="${PLC_WERROR:-OFF}" >/dev/null
}
# (Target lists are read into a variable first: grep -q ending a pipe early
# would fail it under pipefail.)
has_target() { local all; all=$(ninja -C "$dir/main" -t targets all); grep -q "^$1:" <<<"$all"; }
configure
targets=(PLC_Veldra plc-host unit_core_tests unit_platform_tests integration_tests windows_tests plc_cycle_child
  windows_import_library_tests)
if has_target tests/unit_tests.exe; then targets+=(unit_tests); fi
ninja -C "$dir/main" -j "$jobs" "${targets[@]}"
[ "$build_only" != 1 ] || exit 0

echo "--- export table of PLC_Veldra.dll"
objdump=$(command -v x86_64-w64-mingw32-objdump)
cmake -DOBJDUMP="$objdump" -DDLL="$dir/main/PLC_Veldra.dll" -DLIST="$root/tests/data/exports.txt" \
  -P cmake/check-dll-exports.cmake

echo "--- DLLs that PLC_Veldra.dll and plc-host.exe import (only those every Windows has)"
for binary in "$dir/main/PLC_Veldra.dll" "$dir/main/host/plc-host.exe"; do
  imports=$("$objdump" -p "$binary" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr -d '\r')
  echo "$(basename "$binary"):" $imports
  for name in $imports; do
    case "${name,,}" in
      kernel32.dll|msvcrt.dll|winmm.dll) ;;
      # plc-host.exe's web front end: Winsock, CNG and the token file's DACL (ADVAPI32), part of Windows since Vista.
      ws2_32.dll|mswsock.dll|bcrypt.dll|advapi32.dll) [ "$(basename "$binary")" = plc-host.exe ] ||
        { echo "$(basename "$binary") needs $name" >&2; exit 1; } ;;
      *) echo "$(basename "$binary") needs $name, which a Windows machine lacks" >&2; exit 1 ;;
    esac
  done
done

echo "--- unit and integration suites under Wine"
# Left out here, each with its Windows stand-in:
# - Lifecycle.ExportsAreExactlyTheListedNames reads an ELF symbol table with
#   nm -D; WindowsDll.ExportsAreExactlyTheListedNames (the objdump check
#   above, also a ctest test) stands in for it.
(cd "$dir/main" && ctest --output-on-failure -j "${PLC_TEST_JOBS:-$jobs}" -L 'unit|integration' --timeout 300 \
  -E '^Lifecycle\.ExportsAreExactlyTheListedNames$')

echo "--- plc-host.exe under Wine"
# Runs plc-host.exe in a fresh directory on the host's side (Z:), standard
# input from /dev/null; its output has Windows line ends, taken off here.
host_exe=$dir/main/host/plc-host.exe
run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"; "$wineserver" -k >/dev/null 2>&1 || true' EXIT
host() { (cd "$run_dir" && "$wine" "$host_exe" "$@" </dev/null | tr -d '\r'); }
fail() { echo "plc-host.exe: $1" >&2; echo "--- its output:" >&2; cat "$run_dir/out" >&2; exit 1; }
# Cycles run, from a summary.
cycles_of() { sed -n 's/^  cycles run: *\([0-9][0-9]*\)$/\1/p' "$run_dir/out"; }

echo "run --for 3s (traces, the retain files in --workdir)"
mkdir "$run_dir/work"
host run --for 3s --lib "Z:$dir/main/PLC_Veldra.dll" --workdir "Z:$run_dir/work" \
  --trace OUT_A,PAUSE,OUT_B,FLIP --vcd run.vcd --csv run.csv >"$run_dir/out" || fail "run exited $?"
grep -q '^summary: stopped by end of --for' "$run_dir/out" || fail "no summary"
cycles=$(cycles_of)
[ -n "$cycles" ] && [ "$cycles" -gt 0 ] || fail "no cycle counted"
sed -n '/^summary:/,$p' "$run_dir/out"
grep -q '^\$enddefinitions \$end' "$run_dir/run.vcd" || fail "the VCD has no header"
[ "$(head -n 1 "$run_dir/run.csv" | tr -d '\r')" = "tick,time_ms,OUT_A,PAUSE,OUT_B,FLIP" ] || fail "the CSV header is wrong"
[ "$(wc -l <"$run_dir/run.csv")" -gt 1 ] || fail "the CSV has no samples"
[ -s "$run_dir/work/retain_buffer_file" ] || fail "no retain file in --workdir"

echo "run --force FLIP=TRUE --plc-id 0A1B (the library found beside plc-host.exe)"
host run --for 1s --force FLIP=TRUE --plc-id 0A1B --workdir "Z:$run_dir/work" >"$run_dir/out" || fail "run exited $?"
[ "$(cycles_of)" -gt 0 ] 2>/dev/null || fail "no cycle counted"
grep -q '^tick [0-9]* FLIP TRUE$' "$run_dir/out" || fail "FLIP not shown forced"
! grep -q 'FLIP FALSE' "$run_dir/out" || fail "a forced FLIP changed"

echo "retain, vars"
host retain --workdir "Z:$run_dir/work" >"$run_dir/out" || fail "retain exited $?"
grep -q '^checksum: *valid' "$run_dir/out" && grep -q '^identifier: *0A1B$' "$run_dir/out" || fail "retain file not decoded"
host vars >"$run_dir/out" || fail "vars exited $?"
[ "$(grep -c '^[0-9]' "$run_dir/out")" -eq 84 ] || fail "vars does not list 84 rows"

echo "--- the ZIP package (cpack -G ZIP), and plc-host.exe from it"
rm -f "$dir/main"/plc-veldra-*-win64.zip
(cd "$dir/main" && cpack -G ZIP >/dev/null)
zip=$(ls "$dir/main"/plc-veldra-*-win64.zip)
mkdir "$run_dir/zip"
(cd "$run_dir/zip" && cmake -E tar xf "$zip")
top=$(ls "$run_dir/zip")
unpacked=$run_dir/zip/$top
(cd "$unpacked" && find . -type f | sort)
for wanted in bin/PLC_Veldra.dll bin/plc-host.exe include/plc_veldra.h lib/PLC_Veldra.dll.a README.txt; do
  [ -e "$unpacked/$wanted" ] || { echo "the ZIP lacks $wanted" >&2; exit 1; }
done
host_exe=$unpacked/bin/plc-host.exe
host --version >"$run_dir/out" || fail "--version exited $?"
cat "$run_dir/out"
grep -q '^library .*PLC_Veldra.dll: loaded' "$run_dir/out" || fail "the DLL beside plc-host.exe was not loaded"
host run --for 1s --trace FLIP --workdir "Z:$run_dir/work" >"$run_dir/out" || fail "run exited $?"
[ "$(cycles_of)" -gt 0 ] 2>/dev/null || fail "no cycle counted"

echo "--help lists only what plc-host.exe has; a part it lacks is refused with exit status 3"
host --help >"$run_dir/out" || fail "--help exited $?"
! grep -Eq '^ +(--modbus|--mqtt)|plc-host fleet' "$run_dir/out" || fail "--help lists a part not built in"
grep -q '^Not built in: .*the Modbus server' "$run_dir/out" || fail "--help does not name what is not built in"
! grep -q 'apt-get' "$run_dir/out" || fail "--help names apt-get on Windows"
grep -Eq '^ +--web ' "$run_dir/out" || fail "--help does not list the web front end"
for refused in "run --modbus 5020" "run --mqtt mqtt://127.0.0.1" "fleet --mqtt mqtt://127.0.0.1"; do
  status=0
  # shellcheck disable=SC2086
  (cd "$run_dir" && "$wine" "$host_exe" $refused </dev/null >"$run_dir/out" 2>&1) || status=$?
  [ "$status" -eq 3 ] || fail "$refused: exit status $status, not 3"
  grep -q 'built without' "$run_dir/out" && ! grep -q 'apt-get' "$run_dir/out" || fail "$refused: message"
done

echo "a C host built with the ZIP's pkg-config flags (the import library), under Wine"
cat >"$run_dir/pc_host.c" <<'C'
#include <stdio.h>
#include "plc_veldra.h"
int main(void) {
    LogMessage(LOG_INFO, "hello", 5);
    printf("pc host: %u message\n", GetLogCount(LOG_INFO));
    return GetLogCount(LOG_INFO) == 1 ? 0 : 3;
}
C
pc_flags=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR="$unpacked/lib/pkgconfig" pkg-config --cflags --libs PLC_Veldra)
echo "pkg-config --cflags --libs PLC_Veldra: $pc_flags"
! grep -q -- '-ldl' <<<"$pc_flags" || { echo "the ZIP's .pc asks for -ldl" >&2; exit 1; }
# shellcheck disable=SC2086
x86_64-w64-mingw32-gcc -o "$unpacked/bin/pc_host.exe" "$run_dir/pc_host.c" $pc_flags
[ "$(cd "$unpacked/bin" && "$wine" ./pc_host.exe </dev/null | tr -d '\r')" = "pc host: 1 message" ] ||
  { echo "the pkg-config host does not run" >&2; exit 1; }
rm -f "$unpacked/bin/pc_host.exe"

echo "the web front end of the ZIP's plc-host.exe: the API end to end, the page in Chromium (Linux clients on loopback)"
for wanted in share/plc-host/web/page/index.html share/plc-host/web/node_modules/uplot/dist/uPlot.iife.min.js; do
  [ -e "$unpacked/$wanted" ] || { echo "the ZIP lacks $wanted" >&2; exit 1; }
done
printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$wine" "$host_exe" >"$run_dir/plc-host-wine"
chmod +x "$run_dir/plc-host-wine"
# A SIGTERM to Wine ends plc-host.exe unseen: the scripts stop it with 'quit'.
export PLC_HOST_STOP=quit
# The token file's POSIX checks (mode 0600, symbolic links, what a pipe is
# told) are Linux's: on Windows the file has an owner-only DACL instead.
/usr/bin/python3 tests/integration/scripts/web_api_test.py --host "$run_dir/plc-host-wine" \
  Access.test_every_api_call_needs_the_token Access.test_host_header_must_name_this_server \
  Access.test_page_token_opens_a_session_cookie Forcing Log Status Stopping Vars
status=0
/usr/bin/python3 tests/integration/scripts/web_browser_test.py --host "$run_dir/plc-host-wine" \
  --artefacts "$dir/test-artefacts" || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || { echo "the page in Chromium failed under Wine" >&2; exit 1; }
unset PLC_HOST_STOP

echo "--- the README's configure command, without a cross-built GoogleTest"
readme_dir=$dir/readme
rm -rf "$readme_dir"
cmake -S . -B "$readme_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >"$dir/readme.log" 2>&1 ||
  { cat "$dir/readme.log" >&2; echo "the README's command fails to configure" >&2; exit 1; }
grep 'GoogleTest not found' "$dir/readme.log" || { echo "no message on the tests left out" >&2; exit 1; }

echo "windows leg passed"
