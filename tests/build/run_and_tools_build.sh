#!/usr/bin/env bash
# Configures the sources with the tests off and builds the run-time and the
# tools, with GoogleTest and Google Benchmark made impossible to find: what
# scripts/run.sh does on a machine that has neither.
# Usage: run_and_tools_build.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src="$1"
build="$2/run-and-tools"
rm -rf "$build"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake --no-warn-unused-cli -S "$src" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --build "$build" -j 4 --target veltrona-rt veltrona-link veltrona-asm veltrona-st >/dev/null
for tool in src/veltrona-rt tools/veltrona-link/veltrona-link tools/asm/veltrona-asm tools/st/veltrona-st; do
  "$build/$tool" --version
done
