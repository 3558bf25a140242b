#!/usr/bin/env bash
# The deterministic cycle beside cyclictest, both while stress-ng keeps every
# processor busy: the run-time at -CYCLE=1 with a generated program of 1000
# steps (the "mix" of interp_bench), pinned to one processor, and cyclictest
# (rt-tests) at the same priority and interval pinned to another. Prints each
# one's cycles, overruns (cycles that started a whole period or more late;
# for cyclictest, wake-ups 1000 us or more late) and start lateness p99,
# p99.9 and largest, in microseconds.
#
# Two phases, one after the other on the same load: "before", the run-time
# with the normal policy (what -CYCLE=1 gave before -PRIORITY=), and "after",
# with -PRIORITY= and -CPU=. cyclictest always runs under SCHED_FIFO.
#
#   bench/rt_cycle.sh [seconds per phase]      60 by default; run as root
#
# Environment: BUILD_DIR (build-bench), PRIORITY (80), RT_CPU (1), CT_CPU (2),
# PHASES ("before after"). Percentiles are taken over windows of 10 s (the
# run-time's own are over its last 10,000 cycles): cyclictest runs one window
# at a time while the run-time's figures are read at each window's end; the
# median and the worst window are shown. Not a test: it asserts nothing.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
seconds=${1:-60}
priority=${PRIORITY:-80}
rt_cpu=${RT_CPU:-1}
ct_cpu=${CT_CPU:-2}
phases=${PHASES:-before after}
stats_at=9000

for tool in cyclictest stress-ng; do
  command -v "$tool" >/dev/null || { echo "rt_cycle.sh: $tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null \
  && cmake --build "$build" --target veltrona-rt veltrona-link program_image >/dev/null \
  || { echo "rt_cycle.sh: the build failed" >&2; exit 1; }
rt="$build/src/veltrona-rt"
link="$build/tools/veltrona-link/veltrona-link"

work=$(mktemp -d)
stress_pid=""
rt_pid=""
stop_all() {
  [ -n "$rt_pid" ] && kill "$rt_pid" 2>/dev/null && wait "$rt_pid" 2>/dev/null
  [ -n "$stress_pid" ] && kill "$stress_pid" 2>/dev/null && wait "$stress_pid" 2>/dev/null
  rt_pid=""
  stress_pid=""
}
trap 'stop_all; rm -rf "$work"' EXIT
"$build/bench/program_image" mix "$work/veltrona_prog.bin" || exit 1

if ! chrt -f "$priority" true 2>/dev/null; then
  echo "rt_cycle.sh: this system refuses SCHED_FIFO $priority to this user; the figures are without it"
fi

# One figure of the run-time's statistics table, by the start of its name.
figure() { awk -v name="$2" 'index($0, name) == 1 { print $(NF - ($NF ~ /^[0-9]+$/ ? 0 : 1)) }' <<<"$1"; }

# cyclictest's histogram (one line per microsecond, then the overflows):
# cycles, wake-ups a period or more late, p99, p99.9, largest.
cyclictest_figures() {
  awk -v period=1000 '
    /^[0-9]+ +[0-9]+/ { c[$1 + 0] = $2; n += $2; if ($1 + 0 >= period) late += $2 }
    /Histogram Overflows:/ { over = $NF + 0 }
    /Max Latencies:/ { max = $NF + 0 }
    END {
      n += over; late += over
      t = 0; p99 = -1; p999 = -1
      for (i = 0; i in c; i++) {
        t += c[i]
        if (p99 < 0 && t >= n * 0.99) p99 = i
        if (p999 < 0 && t >= n * 0.999) p999 = i
      }
      if (p99 < 0) p99 = ">" i; if (p999 < 0) p999 = ">" i
      printf "%d %d %s %s %d\n", n, late, p99, p999, max
    }' "$1"
}

# The median and the largest of a list of numbers.
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
largest() { tr ' ' '\n' | grep -v '^$' | sort -n | tail -1; }

windows=$(( (seconds + 9) / 10 ))
printf 'Cycle of 1 ms, %s windows of 10 s a phase, every processor busy (stress-ng --cpu %s), %s cores, %s:\n\n' \
  "$windows" "$(nproc)" "$(nproc)" "$(uname -r)"
printf '| phase | what | cycles | overruns | lateness p99 (median window) | p99.9 (median window) | p99.9 (worst window) | largest |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for phase in $phases; do
  port=$(( 20000 + RANDOM % 20000 ))
  options=(-CYCLE=1 -STATS=$stats_at -IPPORT=$port -HTTPP=0)
  [ "$phase" = after ] && options+=(-PRIORITY="$priority" -CPU="$rt_cpu")
  stress-ng --cpu 0 --timeout $(( windows * 10 + 20 ))s -q &
  stress_pid=$!
  (cd "$work" && exec "$rt" "${options[@]}" </dev/null >/dev/null 2>"$work/rt_err.txt") &
  rt_pid=$!
  sleep 1
  # The start-up's own cycles are not counted.
  "$link" --port=$port stats --at=L$stats_at --reset >/dev/null \
    || { cat "$work/rt_err.txt"; echo "rt_cycle.sh: the run-time did not answer" >&2; exit 1; }
  # Both are read over the same windows of 10 s: cyclictest runs one window
  # at a time, and the run-time's figures (over its last 10,000 cycles) are
  # read as each ends.
  rt_p99=""; rt_p999=""; ct_p99=""; ct_p999=""; ct_n=0; ct_late=0; ct_max=0
  for (( w = 0; w < windows; ++w )); do
    cyclictest -p "$priority" -i 1000 -t 1 -a "$ct_cpu" -D 10s -q -m -h 10000 >"$work/ct.txt" 2>&1
    table=$("$link" --port=$port stats --at=L$stats_at)
    rt_p99+=" $(figure "$table" "start lateness, p99 of")"
    rt_p999+=" $(figure "$table" "start lateness, p99.9")"
    read -r n late p99 p999 max <<<"$(cyclictest_figures "$work/ct.txt")"
    ct_n=$(( ct_n + n )); ct_late=$(( ct_late + late )); (( max > ct_max )) && ct_max=$max
    ct_p99+=" ${p99#>}"; ct_p999+=" ${p999#>}"
  done
  stop_all
  grep -E 'SCHED_FIFO|refused' "$work/rt_err.txt" | sed 's/^/  /' >&2
  printf '| %s | veltrona-rt -CYCLE=1%s | %s | %s | %s | %s | %s | %s |\n' "$phase" \
    "$([ "$phase" = after ] && echo " -PRIORITY=$priority -CPU=$rt_cpu")" \
    "$(figure "$table" "passes")" "$(figure "$table" "overruns")" "$(median <<<"$rt_p99")" \
    "$(median <<<"$rt_p999")" "$(largest <<<"$rt_p999")" "$(figure "$table" "start lateness, largest")"
  printf '| %s | cyclictest -p %s -i 1000 -a %s | %s | %s | %s | %s | %s | %s |\n' "$phase" "$priority" \
    "$ct_cpu" "$ct_n" "$ct_late" "$(median <<<"$ct_p99")" "$(median <<<"$ct_p999")" \
    "$(largest <<<"$ct_p999")" "$ct_max"
done
echo
echo "Lateness in microseconds: the run-time's from its cycle's slot to its controller cycle's start, cyclictest's from its timer to its wake-up."
echo "Overruns: the run-time's cycles that began a whole period (1 ms) or more late; cyclictest's wake-ups 1000 us or more late."
