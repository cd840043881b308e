#!/usr/bin/env bash
# The package leg: the Debian package of a Release build, as a user makes it
# (`cpack -G DEB`), checked with lintian (no error), installed with dpkg -i
# (and purged again) where this runs as root with no plc-veldra installed
# before, else unpacked with dpkg-deb -x into a temporary root; plc-host from
# it then shows its version and lists the variables with the packaged library,
# and runs with the configuration file as the package ships it.
# Reuses the plain leg's Release tree when it is there.
# Usage: scripts/test-leg-package.sh   (PLC_PACKAGE_BUILD_DIR, default build-test-plain)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh lintian
dir=${PLC_PACKAGE_BUILD_DIR:-build-test-plain}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLC_WERROR="${PLC_WERROR:-OFF}" >/dev/null
ninja -C "$dir" -j "${PLC_JOBS:-$(nproc)}"

echo "--- cpack -G DEB"
rm -f "$dir"/plc-veldra_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/plc-veldra_*.deb)
deb=$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")
[ -e "$deb" ] || { echo "no package made" >&2; exit 1; }
dpkg-deb --field "$deb" Package Version Depends
dpkg-deb --contents "$deb" | awk '{print $NF}' | grep -v '/$'
for wanted in ./usr/bin/plc-host ./usr/lib/PLC_Veldra/PLC_Veldra.so ./usr/include/plc_veldra.h \
    ./usr/lib/cmake/PLC_Veldra/PLC_VeldraConfig.cmake ./usr/lib/pkgconfig/PLC_Veldra.pc; do
  dpkg-deb --contents "$deb" | awk '{print $NF}' | grep -qx "$wanted" || { echo "the package lacks $wanted" >&2; exit 1; }
done
dpkg-deb --field "$deb" Depends | grep -q 'libc6' || { echo "no dependencies declared" >&2; exit 1; }

echo "--- lintian"
# Errors fail the leg; warnings are shown.
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then echo "lintian reports errors" >&2; exit 1; fi

root="" installed=no
work=$(mktemp -d)
cleanup() {
  rm -rf "$work"
  if [ -n "$root" ]; then rm -rf "$root"; fi
  if [ "$installed" = yes ]; then dpkg --purge plc-veldra >/dev/null || true; fi
}
trap cleanup EXIT
if [ "$(id -u)" -eq 0 ] && [ "$(dpkg-query -W -f='${db:Status-Status}' plc-veldra 2>/dev/null)" != installed ]; then
  echo "--- dpkg -i"
  dpkg -i "$deb" >/dev/null
  installed=yes
  bin=/usr/bin
else
  echo "--- dpkg-deb -x into a temporary root (not root, or plc-veldra installed already)"
  root=$(mktemp -d)
  dpkg-deb -x "$deb" "$root"
  bin=$root/usr/bin
fi

echo "plc-host --version"
(cd "$work" && "$bin/plc-host" --version </dev/null) | tee "$work/out"
grep -qx "plc-host [0-9][0-9.]*" "$work/out" || { echo "no version line" >&2; exit 1; }
grep -q "^library ${bin%/bin}/lib/PLC_Veldra/PLC_Veldra.so: loaded" "$work/out" ||
  { echo "the packaged library was not loaded" >&2; exit 1; }
echo "plc-host vars"
(cd "$work" && "$bin/plc-host" vars </dev/null) >"$work/out"
[ "$(grep -c '^[0-9]' "$work/out")" -eq 84 ] || { cat "$work/out"; echo "vars does not list 84 rows" >&2; exit 1; }
echo "the unit and the configuration as shipped"
etc=${root:-}/etc/plc-host
unit=${root:-}/usr/lib/systemd/system/plc-host.service
[ -e "$unit" ] || unit=${root:-}/lib/systemd/system/plc-host.service
for key in AmbientCapabilities CapabilityBoundingSet; do
  grep -q "^$key=.*CAP_NET_BIND_SERVICE" "$unit" || { echo "the unit's $key lacks CAP_NET_BIND_SERVICE (port 502)" >&2; exit 1; }
done
# The conffile loads and runs as shipped, and changes nothing: no variable
# forced, the packaged library loaded.
mkdir "$work/service"
(cd "$work/service" && "$bin/plc-host" run --config "$etc/plc-host.toml" --for 1s </dev/null) >"$work/out" 2>&1 ||
  { cat "$work/out"; echo "the shipped configuration does not run" >&2; exit 1; }
grep -q '^summary: stopped by end of --for' "$work/out" || { cat "$work/out"; echo "no summary" >&2; exit 1; }
! grep -qi 'forc' "$work/out" || { cat "$work/out"; echo "the shipped configuration forces a variable" >&2; exit 1; }
[ -s "$work/service/retain_buffer_file" ] || { echo "no retain file where the shipped configuration runs" >&2; exit 1; }
echo "package leg passed"
