#!/usr/bin/env bash
# Instructions, conditional and indirect branches, and mispredictions per step
# of each generated program, from cachegrind: the difference between a run of
# 200 passes and one of 100, divided by the 100,000 steps between them, so
# start-up and the check at start fall out. Unlike times on a shared machine,
# these counts repeat exactly from run to run.
#
#   bench/step_counts.sh [interp_bench] [interp|native|plain ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench=${1:-$root/build-bench/bench/interp_bench}
shift || true
forms=("$@")
[ ${#forms[@]} -gt 0 ] || forms=(interp native plain)
command -v valgrind >/dev/null || { echo "step_counts.sh: valgrind is not installed" >&2; exit 1; }

# Prints "instructions branches mispredicted" of one run.
counts() {
  valgrind --tool=cachegrind --cache-sim=no --branch-sim=yes --cachegrind-out-file=/dev/null \
    "$bench" --profile "$1" "$2" "$3" 2>&1 |
    awk '/ I +refs:/ { gsub(",", "", $4); i = $4 }
         / Branches:/ { gsub(",", "", $3); b = $3 }
         / Mispredicts:/ { gsub(",", "", $3); m = $3 }
         END { print i, b, m }'
}

printf '%-11s %-7s %12s %12s %12s\n' program form instructions branches mispredicted
for program in bit_logic arithmetic mix word_long mix_jumps; do
  for form in "${forms[@]}"; do
    read -r i1 b1 m1 < <(counts "$program" 100 "$form")
    read -r i2 b2 m2 < <(counts "$program" 200 "$form")
    awk -v p="$program" -v f="$form" -v i1="$i1" -v i2="$i2" -v b1="$b1" -v b2="$b2" \
        -v m1="$m1" -v m2="$m2" \
        'BEGIN { printf "%-11s %-7s %12.1f %12.1f %12.2f\n", p, f, (i2 - i1) / 1e5, (b2 - b1) / 1e5, (m2 - m1) / 1e5 }'
  done
done
