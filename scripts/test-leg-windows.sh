#!/usr/bin/env bash
# The windows leg: cross-builds PLC_Veldra.dll and the unit and integration
# suites with mingw-w64, runs them under Wine, checks the DLL's export table
# against tests/data/exports.txt, and runs plc-host.exe for 3 s when plc-host
# builds for Windows.
# Usage: scripts/test-leg-windows.sh        (build dir: build-test-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine64 googletest

dir=${PLC_WINDOWS_BUILD_DIR:-build-test-windows}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
jobs=$(nproc)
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

# A fresh Wine prefix in the build directory, quiet. (No persistent server:
# the services it keeps running would hold the output pipes of test
# discovery open.)
export WINEPREFIX=$dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine" ] || wine=$(command -v wine)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
echo "--- preparing the Wine prefix"
"$wine" wineboot --init >/dev/null 2>&1
"$wineserver" -w  # the server wineboot started ends and saves the prefix
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT

echo "--- cross-building"
configure() {
  cmake -S . -B "$dir/main" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$gtest" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLC_BUILD_HOST="$1" >/dev/null
}
# plc-host first: when it does not build for Windows, the build goes on
# without it (the unit suite then leaves out plc-host's own tests).
# (Target lists are read into a variable first: grep -q ending a pipe early
# would fail it under pipefail.)
has_target() { local all; all=$(ninja -C "$dir/main" -t targets all); grep -q "^$1:" <<<"$all"; }
host_built=no
configure ON
if has_target host/plc-host.exe; then
  if ninja -C "$dir/main" -j "$jobs" plc-host >"$dir/plc-host-build.log" 2>&1; then
    host_built=yes
  else
    echo "plc-host does not build for Windows (see $dir/plc-host-build.log): its tests and its run are skipped" >&2
    configure OFF
  fi
else
  echo "plc-host is not built for Windows: its run under Wine is skipped" >&2
fi
targets=(PLC_Veldra unit_core_tests integration_tests windows_tests plc_cycle_child)
if has_target tests/unit_tests.exe; then targets+=(unit_tests); fi
ninja -C "$dir/main" -j "$jobs" "${targets[@]}"

echo "--- export table of PLC_Veldra.dll"
objdump=$(command -v x86_64-w64-mingw32-objdump)
cmake -DOBJDUMP="$objdump" -DDLL="$dir/main/PLC_Veldra.dll" -DLIST="$root/tests/data/exports.txt" \
  -P cmake/check-dll-exports.cmake

echo "--- unit and integration suites under Wine"
# Left out here, each with its Windows stand-in:
# - Lifecycle.ExportsAreExactlyTheListedNames reads an ELF symbol table with
#   nm -D; WindowsDll.ExportsAreExactlyTheListedNames (the objdump check
#   above, also a ctest test) stands in for it.
(cd "$dir/main" && ctest --output-on-failure -j "$jobs" -L 'unit|integration' --timeout 300 \
  -E '^Lifecycle\.ExportsAreExactlyTheListedNames$')

if [ "$host_built" = yes ]; then
  echo "--- plc-host.exe run --for 3s under Wine"
  run_dir=$(mktemp -d)
  (cd "$run_dir" && "$wine" "$dir/main/host/plc-host.exe" run --for 3s --lib "Z:$dir/main/PLC_Veldra.dll")
  rm -rf "$run_dir"
fi
echo "windows leg passed"
