#!/usr/bin/env bash
# How much an unattended controller writes: bytes per hour on stdout and on
# stderr of a run-time whose output goes to files (as under the service
# manager), idle in run and with a download every minute (stop, download,
# run, as a user's edit does). Each case runs SECONDS seconds (default 180);
# what the start-up writes once is counted apart, the rest is scaled to an
# hour (bytes x 3600 / seconds).
#
#   bench/service_output.sh [SECONDS]     BUILD_DIR: a built tree (default build-test)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${BUILD_DIR:-$top/build-test}" && pwd)"
seconds="${1:-180}"
rt="$build/src/veltrona-rt"
link="$build/tools/veltrona-link/veltrona-link"
asm="$build/tools/asm/veltrona-asm"
for f in "$rt" "$link" "$asm"; do [ -x "$f" ] || { echo "missing $f: build first" >&2; exit 1; }; done
work="$(mktemp -d /tmp/veltrona-output.XXXXXX)"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One case: $1 its name, $2 "yes" for a download each minute.
measure() {
  local name="$1" downloads="$2" dir="$work/${1// /-}"
  mkdir -p "$dir"
  "$asm" build "$top/examples/programs/blink.vasm" -o "$dir/blink.bin" >/dev/null
  cp "$dir/blink.bin" "$dir/veltrona_prog.bin"
  local port web
  port="$(free_port)"
  web="$(free_port)"
  (cd "$dir" && exec "$rt" "-IPPORT=$port" "-HTTPP=$web" </dev/null >"$dir/out" 2>"$dir/err") &
  pid=$!
  sleep 1  # start-up over
  local out0 err0
  out0=$(stat -c %s "$dir/out")
  err0=$(stat -c %s "$dir/err")
  local start=$SECONDS next=0
  while [ $((SECONDS - start)) -lt "$seconds" ]; do
    if [ "$downloads" = yes ] && [ $((SECONDS - start)) -ge "$next" ]; then
      "$link" "--port=$port" stop >/dev/null
      "$link" "--port=$port" download "$dir/blink.bin" >/dev/null
      "$link" "--port=$port" run >/dev/null
      next=$((next + 60))
    fi
    sleep 1
  done
  local elapsed=$((SECONDS - start))
  local out1 err1
  out1=$(stat -c %s "$dir/out")
  err1=$(stat -c %s "$dir/err")
  kill "$pid"
  wait "$pid" || true
  pid=""
  printf '%-28s start-up: stdout %5d B, stderr %5d B; then per hour: stdout %8d B, stderr %8d B (%d s measured)\n' \
    "$name" "$out0" "$err0" $(((out1 - out0) * 3600 / elapsed)) $(((err1 - err0) * 3600 / elapsed)) "$elapsed"
}

measure "idle in run" no
measure "a download every minute" yes
