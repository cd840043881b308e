#!/usr/bin/env bash
# The package leg: the Debian package of a Release build, as a user makes it
# (`cpack -G DEB`), checked with lintian (no error), installed with dpkg -i
# (and purged again) where this runs as root with no plc-veldra installed
# before, else unpacked with dpkg-deb -x into a temporary root; plc-host from
# it then shows its version and lists the variables with the packaged library,
# runs with the configuration file as the package ships it, and man shows
# its manual pages. The package holds exactly the files of
# tests/data/package-files.txt; lintian warns of nothing but the one said below.
# Reuses the plain leg's Release tree when it is there.
# Usage: scripts/test-leg-package.sh   (PLC_PACKAGE_BUILD_DIR, default build-test-plain)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh lintian man-db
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
# Exactly the expected files: nothing missing, nothing shipped that is not used.
# A line "DIR/**" of the list stands for every file below DIR (a library's
# own tree, such as the gateway's node_modules, installed whole by npm ci).
trees=$(sed -n 's|/\*\*$|/|p' tests/data/package-files.txt)
dpkg-deb --contents "$deb" | awk '{ print ($1 ~ /^l/) ? $(NF - 2) : $NF }' | grep -v '/$' | sed 's|^\./|/|' |
  awk -v trees="$trees" 'BEGIN { n = split(trees, t, "\n") }
    { for (i = 1; i <= n; i++) if (t[i] != "" && index($0, t[i]) == 1) { print t[i] "**"; next } print }' |
  sort -u >"$dir/package-files.txt"
if dpkg-deb --contents "$deb" | awk '{print $NF}' | grep -E '\.(d\.[mc]?ts|map)$'; then
  echo "the package ships type declarations or source maps, which nothing loads" >&2
  exit 1
fi
if ! diff -u <(sort tests/data/package-files.txt) "$dir/package-files.txt"; then
  echo "the package's files differ from tests/data/package-files.txt (- expected, + shipped)" >&2
  exit 1
fi
dpkg-deb --field "$deb" Depends | grep -q 'libc6' || { echo "no dependencies declared" >&2; exit 1; }

echo "--- lintian"
# Errors fail the leg; warnings are shown.
lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true)
[ -z "$lintian_out" ] || echo "$lintian_out"
if grep -q '^E: ' <<<"$lintian_out"; then echo "lintian reports errors" >&2; exit 1; fi
# One warning is known and accepted: the .pc file sits in /usr/lib/pkgconfig,
# which the native pkg-config reads, not in a multiarch directory (the
# package is built for one architecture and is no cross-compilation target).
# And plc-opcua.service is WantedBy=plc-host.service on purpose: the gateway,
# run as a unit of its own, starts with the PLC it is fed by.
if grep '^W: ' <<<"$lintian_out" | grep -v 'pkg-config-unavailable-for-cross-compilation' |
    grep -v 'systemd-service-file-refers-to-unusual-wantedby-target plc-host.service \[usr/lib/systemd/system/plc-opcua.service\]'; then
  echo "lintian reports warnings" >&2
  exit 1
fi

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
echo "man plc-host"
man_root=${root:-/}
MANWIDTH=200 MANPATH="$man_root/usr/share/man" man -P cat plc-host 2>/dev/null | grep -q "plc-host - run the PLC_Veldra" ||
  { echo "man plc-host does not show the manual" >&2; exit 1; }
MANWIDTH=200 MANPATH="$man_root/usr/share/man" man -P cat 5 plc-host.toml 2>/dev/null | grep -q "the configuration file of plc-host" ||
  { echo "man 5 plc-host.toml does not show the manual" >&2; exit 1; }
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
