#!/usr/bin/env bash
# Builds veltrona-rt and starts it in ./run (its working directory: the program
# file, the preset file and vhtml/ live there). Arguments go to the run-time.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh" --run
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRONA_BENCH=OFF >/dev/null
cmake --build "$top/build" --target veltrona-rt
mkdir -p "$top/run"
cd "$top/run"
exec "$top/build/src/veltrona-rt" "$@"
