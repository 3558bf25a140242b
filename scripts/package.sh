#!/usr/bin/env bash
# Builds the Debian package, veltrona_<version>_amd64.deb, in build-pkg/ (or
# $BUILD_DIR): a release build without tests or benchmarks, installed under
# /usr, the unit in /usr/lib/systemd/system and its options in /etc/default.
# Prints the package's path and nothing else when all goes well; a failing
# step shows its output. JOBS compile jobs (6 by default).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh" --run dpkg-dev
build="${BUILD_DIR:-$top/build-pkg}"
mkdir -p "$build"
log="$build/package.log"
quiet() { "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "package.sh: $* failed" >&2; exit 1; }; }
quiet cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF ${CMAKE_EXTRA:-}
quiet cmake --build "$build" -j "${JOBS:-6}"
rm -f "$build"/veltrona_*.deb
(cd "$build" && quiet cpack -G DEB)
ls "$build"/veltrona_*_amd64.deb
