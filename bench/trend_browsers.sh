#!/usr/bin/env bash
# Builds the Release run-time, the link tool and the pages, then measures the
# longest cycle with and without four browsers on the trend page
# (bench/trend_browsers.js). BUILD_DIR overrides the build tree.
#
#   bench/trend_browsers.sh [seconds [rounds]]      (default 5 s a phase, 3 rounds)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
browser="$root/tests/web/browser"
if [ ! -d "$browser/node_modules/playwright-core" ]; then
  (cd "$browser" && npm ci --no-audit --no-fund >/dev/null)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${JOBS:-6}" --target veltrona-rt veltrona-link pages >/dev/null
exec node "$root/bench/trend_browsers.js" "$build/src/veltrona-rt" \
  "$build/tools/veltrona-link/veltrona-link" "$build/hmi" "${1:-5}" "${2:-3}"
