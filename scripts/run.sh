#!/usr/bin/env bash
# Builds veltrona-rt and the tools (build/tools/veltrona-link/veltrona-link,
# build/tools/asm/veltrona-asm, build/tools/st/veltrona-st), the pages as they go onto a
# controller (build/hmi/), and starts the run-time in ./run (its
# working directory: the program file, the preset file and vhtml/ live there). Arguments go to
# the run-time.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/deps.sh" --run
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$top/build" --target veltrona-rt veltrona-link veltrona-asm veltrona-st pages
mkdir -p "$top/run"
cd "$top/run"
exec "$top/build/src/veltrona-rt" "$@"
