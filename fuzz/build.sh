#!/usr/bin/env bash
# Builds the fuzz targets with clang into a build directory of their own.
# Usage: fuzz/build.sh [build-dir]     (default: build-fuzz at the repository root)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-fuzz}
cxx=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++ || true)}
if [ -z "$cxx" ]; then
  echo "clang++ not found (install clang-14 and libclang-rt-14-dev)" >&2
  exit 1
fi
# Warnings are errors where PLC_WERROR=ON is set (CI).
cmake -S "$root/fuzz" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLC_WERROR="${PLC_WERROR:-OFF}" >/dev/null
ninja -C "$dir" -j "${PLC_JOBS:-$(nproc)}"  # PLC_JOBS: fewer on a shared machine
