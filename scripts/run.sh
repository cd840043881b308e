#!/usr/bin/env bash
# Builds the library and plc-host, then runs the PLC with plc-host's
# defaults. Arguments are handed to plc-host (e.g. run --for 10s).
# Without --workdir (or --config, whose file may name one) plc-host works in
# build/run/, so that its retain and lock files stay out of the source tree.
# PLC_JOBS=N builds with N jobs (default: half the cores, 1 to 8).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Half the cores (at least 1, at most 8): the machine may be shared.
jobs=$(($(nproc) / 2))
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le 8 ] || jobs=8
jobs=${PLC_JOBS:-$jobs}
ninja -C build -j "$jobs" plc-host PLC_Veldra
args=("$@")
own_workdir=yes
for arg in "${args[@]}"; do
  case $arg in
    --workdir|--workdir=*|--config|--config=*|-h|--help|help) own_workdir=no ;;
  esac
done
if [ "$own_workdir" = yes ]; then
  mkdir -p build/run
  args+=(--workdir build/run)
  echo "run.sh: working in $PWD/build/run: retain files retain_buffer_file and retain_buffer_file.bak," \
    "lock file plc-host.lock (--workdir DIR for another)" >&2
fi
exec build/host/plc-host "${args[@]}"
