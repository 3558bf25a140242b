#!/usr/bin/env bash
# Builds everything and runs every test. JOBS (as for scripts/package.sh)
# sets how many compile jobs and test processes run at once; every core by
# default.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh"
# The browser test's node packages, as the lock file pins them.
browser="$top/tests/web/browser"
if [ ! -d "$browser/node_modules/playwright-core" ]; then
  (cd "$browser" && npm ci --no-audit --no-fund >/dev/null)
fi
# The Sparkplug host's node packages likewise.
host="$top/tests/sparkplug/host"
if [ ! -d "$host/node_modules/sparkplug-payload" ]; then
  (cd "$host" && npm ci --no-audit --no-fund >/dev/null)
fi
jobs="${JOBS:-$(nproc)}"
build="${BUILD_DIR:-$top/build-test}"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DVELTRONA_WERROR=ON ${CMAKE_EXTRA:-} >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 300
