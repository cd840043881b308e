#!/usr/bin/env bash
# The package leg: the Debian package of a Release build, as a user makes it
# (`cpack -G DEB`), checked with lintian (no error), installed with dpkg -i
# (and purged again) where this runs as root with no plc-veldra installed
# before, else unpacked with dpkg-deb -x into a temporary root; plc-host from
# it then shows its version and lists the variables with the packaged library,
# and man shows its manual pages. The package holds exactly the files of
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
dpkg-deb --contents "$deb" | awk '{print $NF}' | grep -v '/$' | sed 's|^\./|/|' | sort >"$dir/package-files.txt"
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
if grep '^W: ' <<<"$lintian_out" | grep -v 'pkg-config-unavailable-for-cross-compilation'; then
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
echo "package leg passed"
