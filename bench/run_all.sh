#!/usr/bin/env bash
# Builds the Release tree and prints every speed figure of the controller,
# ending with a table of figure, target and whether it is met, ready to paste
# into the README. Options after the script name go to interp_bench (for
# example --benchmark_filter=interp_pass).
#
#   bench/run_all.sh [benchmark options]      BUILD_DIR overrides the build tree
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRONA_BENCH=ON >"$out/configure.log" 2>&1 \
  || { cat "$out/configure.log"; echo "run_all.sh: configure failed" >&2; exit 1; }
cmake --build "$build" --target interp_bench >"$out/build.log" 2>&1 \
  || { cat "$out/build.log"; echo "run_all.sh: interp_bench did not build" >&2; exit 1; }

"$build/bench/interp_bench" "$@" | tee "$out/interp.txt"
interp_status=${PIPESTATUS[0]}

# The loop tool needs the whole run-time, which may not build while its
# shell is still being written: say so and go on with the other figures.
if cmake --build "$build" --target loop_rate >"$out/loop_build.log" 2>&1; then
  "$build/bench/loop_rate" | tee "$out/loop.txt"
else
  tail -20 "$out/loop_build.log"
  echo "run_all.sh: loop_rate (or veltrona-rt) did not build; no loop figures" | tee "$out/loop.txt"
fi

# The link's figures need the run-time with its link; same treatment.
if cmake --build "$build" --target link_bench >"$out/link_build.log" 2>&1; then
  "$build/bench/link_bench" | tee "$out/link.txt"
else
  tail -20 "$out/link_build.log"
  echo "run_all.sh: link_bench (or veltrona-rt) did not build; no link figures" | tee "$out/link.txt"
fi
# The web server's figures: in process, over loopback sockets.
if cmake --build "$build" --target web_bench >"$out/web_build.log" 2>&1; then
  "$build/bench/web_bench" | tee "$out/web.txt"
else
  tail -20 "$out/web_build.log"
  echo "run_all.sh: web_bench did not build; no web figures" | tee "$out/web.txt"
fi
# The periodic cycle's figures: the run-time started with -CYCLE=.
if cmake --build "$build" --target cycle_bench >"$out/cycle_build.log" 2>&1; then
  "$build/bench/cycle_bench" | tee "$out/cycle.txt"
else
  tail -20 "$out/cycle_build.log"
  echo "run_all.sh: cycle_bench (or veltrona-rt) did not build; no cycle figures" | tee "$out/cycle.txt"
fi
# Field I/O over Modbus: the server next to a libmodbus server, the io_scan
# steps, the periodic cycle with remote devices.
if cmake --build "$build" --target fieldio_bench >"$out/fieldio_build.log" 2>&1; then
  "$build/bench/fieldio_bench" | tee "$out/fieldio.txt"
else
  tail -20 "$out/fieldio_build.log"
  echo "run_all.sh: fieldio_bench did not build; no field I/O figures" | tee "$out/fieldio.txt"
fi
# The program tools' figures.
cmake --build "$build" --target asm_bench >"$out/asm_build.log" 2>&1 && "$build/bench/asm_bench" | tee "$out/asm.txt"
# The Structured Text compiler's figures.
cmake --build "$build" --target st_bench >"$out/st_build.log" 2>&1 && "$build/bench/st_bench" | tee "$out/st.txt"

echo
echo "Figures on $(nproc) cores, $(date -u +%Y-%m-%d), $(uname -m):"
echo
echo "| figure | value | target | met |"
echo "|---|---|---|---|"
cat "$out/interp.txt" "$out/loop.txt" "$out/link.txt" "$out/web.txt" "$out/cycle.txt" "$out/fieldio.txt" "$out/asm.txt" "$out/st.txt" 2>/dev/null | awk -F'|' '$1 == "SUMMARY" { printf "| %s | %s | %s | %s |\n", $2, $3, $4, $5 }'
exit "$interp_status"
