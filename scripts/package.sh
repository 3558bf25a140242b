#!/usr/bin/env bash
# Builds the Debian package, veltrona_<version>_amd64.deb, in build-pkg/ (or
# $BUILD_DIR): a release build without tests or benchmarks, installed under
# /usr, the unit in /usr/lib/systemd/system and its options in /etc/default.
# Prints the package's path.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh" --run dpkg-dev
build="${BUILD_DIR:-$top/build-pkg}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF ${CMAKE_EXTRA:-} >/dev/null
cmake --build "$build" -j "${JOBS:-6}" >/dev/null
rm -f "$build"/veltrona_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/veltrona_*_amd64.deb
