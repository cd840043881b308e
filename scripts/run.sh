#!/usr/bin/env bash
# Builds the library and plc-host, then runs the PLC with plc-host's
# defaults. Arguments are handed to plc-host (e.g. run --for 10s).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Half the cores (at least 1, at most 8): the machine may be shared.
jobs=$(($(nproc) / 2))
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le 8 ] || jobs=8
ninja -C build -j "$jobs" plc-host PLC_Veldra
exec build/host/plc-host "$@"
