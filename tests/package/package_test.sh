#!/usr/bin/env bash
# The Debian package as a user gets it: built by scripts/package.sh, its name
# and control data, its file list against the sources (the run-time, every
# executable a tool folder defines, the docs, the example pages and programs,
# the unit and its options file), installed with dpkg into a scratch root, the
# installed programs' --version run, and the unit checked by systemd-analyze.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
"$top/scripts/deps.sh" --run systemd dpkg-dev
scratch="$(mktemp -d /tmp/veltrona-package.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }
# Building says nothing but the package's path.
deb="$(BUILD_DIR="${BUILD_DIR:-$top/build-pkg}" "$top/scripts/package.sh" 2>"$scratch/package.err")" \
  || { cat "$scratch/package.err" >&2; fail "scripts/package.sh failed"; }
[ ! -s "$scratch/package.err" ] || { cat "$scratch/package.err" >&2; fail "scripts/package.sh is not quiet"; }

version="$(sed -n 's/^project(veltrona VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")"
[ -n "$version" ] || fail "no version in CMakeLists.txt"
[ "$(basename "$deb")" = "veltrona_${version}_amd64.deb" ] || fail "package named $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = veltrona ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
dpkg-deb -f "$deb" Depends | grep -q libsystemd0 || fail "no dependency on libsystemd0"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/veltrona \
  || fail "/etc/default/veltrona is no conffile"

# What the package must hold, from the sources.
{
  echo etc/default/veltrona
  echo usr/bin/veltrona-rt
  sed -n 's/^ *add_executable(\([A-Za-z0-9_-]*\).*/usr\/bin\/\1/p' "$top"/tools/*/CMakeLists.txt
  echo usr/lib/systemd/system/veltrona.service
  echo usr/share/doc/veltrona/README.md
  (cd "$top/docs" && find . -type f | sed 's|^\./|usr/share/doc/veltrona/|')
  (cd "$top/examples" && find hmi programs -type f | sed 's|^|usr/share/veltrona/examples/|')
  # The chart library the diagnostics pages load, bundled beside them at build time.
  for f in uPlot.iife.min.js uPlot.min.css uPlot.LICENSE.txt; do
    echo "usr/share/veltrona/examples/hmi/diag/$f"
  done
} | sort >"$scratch/expected"
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort >"$scratch/actual"
if ! diff -u "$scratch/expected" "$scratch/actual"; then
  fail "file list differs (- expected, + in the package)"
fi

# A scratch root with an empty package database. The maintainer scripts see
# DPKG_ROOT and leave this machine's accounts alone.
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
if [ "$(id -u)" -eq 0 ]; then
  dpkg --root="$root" --log=/dev/null --force-script-chrootless --force-depends -i "$deb" \
    >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i failed"; }
  dpkg --root="$root" -s veltrona | grep -q '^Status: install ok installed' || fail "not installed"
  dpkg --root="$root" -L veltrona | grep -qx /usr/bin/veltrona-rt || fail "dpkg -L lists no run-time"
else
  dpkg -x "$deb" "$root"  # without root, unpacked only
fi
for tool in "$root"/usr/bin/*; do
  out="$("$tool" --version)" || fail "$(basename "$tool") --version failed"
  echo "$out" | grep -q "$version" || fail "$(basename "$tool") --version says: $out"
done
echo "installed: $(ls "$root/usr/bin" | tr '\n' ' ')"

# The maintainer scripts as they run for a user: an install, a reinstall and
# a purge on this machine, each saying nothing but dpkg's own lines (no
# adduser warning about the home folder, no "already a member"). Only as
# root, and only where the package is not installed already.
quiet_dpkg() {  # <what> <dpkg arguments...>
  local what="$1"
  shift
  dpkg "$@" >"$scratch/$what.log" 2>&1 || { cat "$scratch/$what.log"; fail "dpkg $what failed"; }
  local extra
  extra="$(grep -vE '^(Selecting previously unselected package veltrona\.|\(Reading database \.\.\. .*\)|Preparing to unpack .*veltrona_.*\.deb \.\.\.|Unpacking veltrona \(.*\) \.\.\.|Setting up veltrona \(.*\) \.\.\.|Removing veltrona \(.*\) \.\.\.|Purging configuration files for veltrona \(.*\) \.\.\.)$' "$scratch/$what.log" || true)"
  [ -z "$extra" ] || fail "dpkg $what is not quiet: $extra"
}
if [ "$(id -u)" -eq 0 ] && ! dpkg -s veltrona >/dev/null 2>&1 && ! getent passwd veltrona >/dev/null; then
  trap 'dpkg --purge veltrona >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
  quiet_dpkg install -i "$deb"
  quiet_dpkg reinstall -i "$deb"
  getent passwd veltrona | grep -q ':/var/lib/veltrona:' || fail "no user veltrona with its home"
  [ "$(stat -c '%U:%G %a' /var/lib/veltrona)" = "veltrona:veltrona 750" ] \
    || fail "/var/lib/veltrona is $(stat -c '%U:%G %a' /var/lib/veltrona)"
  if getent group dialout >/dev/null; then
    id -nG veltrona | tr ' ' '\n' | grep -qx dialout || fail "veltrona is not in dialout"
  fi
  quiet_dpkg purge --purge veltrona
  ! getent passwd veltrona >/dev/null || fail "the purge left the user"
  [ ! -e /var/lib/veltrona ] || fail "the purge left /var/lib/veltrona"
  echo "installed, reinstalled and purged: quiet"
else
  echo "install on this machine not tried (not root, or veltrona already here)"
fi

# systemd-analyze looks for the program the unit starts: point it at the
# scratch root's copy.
unit="$scratch/veltrona.service"
sed "s|/usr/bin/veltrona-rt|$root/usr/bin/veltrona-rt|" \
  "$root/usr/lib/systemd/system/veltrona.service" >"$unit"
systemd-analyze verify "$unit" || fail "systemd-analyze verify"
grep -qx 'Type=notify' "$unit" && grep -q '^WatchdogSec=' "$unit" || fail "no notify or watchdog"
echo "package test: $(basename "$deb") good"
