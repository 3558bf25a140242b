#!/usr/bin/env bash
# scripts/test.sh takes JOBS as scripts/package.sh does: run with stand-ins
# for cmake, ctest, npm and dpkg that only note how they were called.
#
#   jobs_test.sh <source folder>
set -euo pipefail
top="${1:?usage: jobs_test.sh <source folder>}"
scratch="$(mktemp -d /tmp/veltrona-jobs.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/build"
for tool in cmake ctest npm dpkg; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$scratch" >"$scratch/bin/$tool"
  chmod +x "$scratch/bin/$tool"
done
run() { PATH="$scratch/bin:$PATH" BUILD_DIR="$scratch/build" "$@" "$top/scripts/test.sh" >/dev/null; }
failed=0
check() {  # <what> <expected -j>
  grep -q "^cmake --build $scratch/build -j $2\$" "$scratch/calls" \
    || { echo "jobs test: $1: cmake --build not with -j $2:"; cat "$scratch/calls"; failed=1; }
  grep -q "^ctest .*-j $2 " "$scratch/calls" \
    || { echo "jobs test: $1: ctest not with -j $2:"; cat "$scratch/calls"; failed=1; }
  : >"$scratch/calls"
}
run env JOBS=3
check "JOBS=3" 3
run env -u JOBS
check "no JOBS" "$(nproc)"
grep -q 'JOBS:-' "$top/scripts/package.sh" || { echo "jobs test: scripts/package.sh takes no JOBS"; failed=1; }
[ "$failed" -eq 0 ] && echo "jobs test: scripts/test.sh builds and tests with JOBS jobs ($(nproc) without)"
exit "$failed"
