#!/usr/bin/env bash
# The fleet benchmark: many run-times, each in its own working folder on its
# own ports, each a Sparkplug edge node with 100 metrics of which 10 change
# every cycle (-CYCLE=10), one mosquitto broker, one host counting. Prints
# the host's messages per second and seq gaps, the latency from a link write
# to the host's receipt (median and p99), and each run-time's CPU and
# memory, without MQTT and with it. Loopback only; every process it starts
# is ended by its pid.
#
#   bench/fleet_mqtt.sh [build dir] [run-times] [seconds]   (build, 100, 60)
#   PUBLISH_MS=10 (default): one data message a cycle, every change told
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$top/build}" && pwd)"
nodes="${2:-100}"
seconds="${3:-60}"
publish_ms="${PUBLISH_MS:-10}"
rt="$build/src/veltrona-rt"
asm="$build/tools/asm/veltrona-asm"
writer="$build/bench/fleet_writer"
for f in "$rt" "$asm" "$writer"; do [ -x "$f" ] || { echo "fleet: build $f first"; exit 2; }; done
[ -d "$top/tests/sparkplug/host/node_modules/sparkplug-payload" ] \
  || (cd "$top/tests/sparkplug/host" && npm ci --no-audit --no-fund >/dev/null)

work="$(mktemp -d /tmp/veltrona-fleet.XXXXXX)"
pids=()
end_all() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
trap 'end_all; rm -rf "$work"' EXIT

# Ports chosen all at once, held until every one is known, so none repeats.
read -r -a ports <<<"$(python3 -c '
import socket, sys
n = int(sys.argv[1]); held = []
for _ in range(n):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))' $((2 * nodes + 1)))"
broker_port="${ports[0]}"

# Ten words counted up every pass; M50 is the probe the writer sets.
program="$work/fleet.vasm"
: >"$program"
for i in $(seq 1 10); do echo "INC L$i" >>"$program"; done
"$asm" build "$program" -o "$work/veltrona_prog.bin" >/dev/null

node_file() {  # node id, file
  {
    printf '[mqtt]\nbrokers = ["127.0.0.1:%s"]\n\n' "$broker_port"
    printf '[sparkplug]\ngroup_id = "fleet"\nedge_node_id = "%s"\npublish_ms = %s\n' "$1" "$publish_ms"
    for i in $(seq 1 10); do
      printf '\n[[metric]]\nname = "Counter/%s"\nvariable = "L%s"\ntype = "Int32"\n' "$i" "$i"
    done
    printf '\n[[metric]]\nname = "Probe/Value"\nvariable = "M50"\ntype = "Int16"\n'
    for i in $(seq 1 89); do
      printf '\n[[metric]]\nname = "Setpoint/%s"\nvariable = "M%s"\ntype = "Int16"\n' "$i" $((100 + i))
    done
  } >"$2"
}

link_ports=()
start_fleet() {  # with "-MQTT=" or without
  link_ports=()
  for n in $(seq 0 $((nodes - 1))); do
    local lp="${ports[$((1 + 2 * n))]}" wp="${ports[$((2 + 2 * n))]}" dir="$work/rt$n"
    mkdir -p "$dir"
    cp "$work/veltrona_prog.bin" "$dir/"
    node_file "p$lp" "$dir/node.toml"
    local mqtt=()
    [ "$1" = with ] && mqtt=("-MQTT=node.toml")
    (cd "$dir" && exec "$rt" "-IPPORT=$lp" "-HTTPP=$wp" -CYCLE=10 "${mqtt[@]}" \
       </dev/null >/dev/null 2>"$dir/events.log") &
    pids+=("$!")
    link_ports+=("$lp")
  done
}

rt_pids() { printf '%s\n' "${pids[@]}" | tail -n "$nodes"; }

# Every run-time still running, or why one is not.
check_fleet() {
  local n=0
  for p in $(rt_pids); do
    if ! kill -0 "$p" 2>/dev/null; then
      echo "fleet: run-time $n ended early:"
      tail -5 "$work/rt$n/events.log"
      exit 1
    fi
    n=$((n + 1))
  done
}

# utime + stime of each run-time, in clock ticks.
cpu_ticks() { for p in $(rt_pids); do awk '{print $14 + $15}' "/proc/$p/stat"; done; }

report_usage() {  # label, ticks before, ticks after, seconds
  local hz
  hz="$(getconf CLK_TCK)"
  paste <(echo "$2") <(echo "$3") | awk -v hz="$hz" -v s="$4" '{print ($2 - $1) * 100 / hz / s}' \
    | sort -n >"$work/cpu"
  for p in $(rt_pids); do awk '/VmRSS/ {print $2}' "/proc/$p/status"; done | sort -n >"$work/rss"
  awk -v label="$1" 'NR == FNR { c[NR] = $1; nc = NR; next } { r[FNR] = $1; nr = FNR }
    END { printf "%-13s CPU per run-time: median %.2f %%, max %.2f %%;  memory (RSS): median %d KiB, max %d KiB\n",
                 label, c[int((nc + 1) / 2)], c[nc], r[int((nr + 1) / 2)], r[nr] }' "$work/cpu" "$work/rss"
}

measure() {  # label, seconds
  local before after
  before="$(cpu_ticks)"
  sleep "$2"
  after="$(cpu_ticks)"
  report_usage "$1" "$before" "$after" "$2"
}

echo "fleet: $nodes run-times, 100 metrics each (10 changing every 10 ms cycle), publish_ms=$publish_ms, ${seconds} s"

start_fleet without
sleep 3
check_fleet
measure "without MQTT" 20
end_all

printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\nmax_queued_messages 10000\n' \
  "$broker_port" >"$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" &
pids+=("$!")
broker_pid="$!"
sleep 0.5
node "$top/bench/fleet_host.js" "$broker_port" "$nodes" "$seconds" "$work/receipts" >"$work/host.out" &
pids+=("$!")
host_pid="$!"
sleep 0.5
start_fleet with
for _ in $(seq 1 300); do
  grep -q births "$work/host.out" && break
  sleep 0.1
done
check_fleet
grep -q births "$work/host.out" || { echo "fleet: not every node was born"; cat "$work/host.out"; exit 1; }
"$writer" "$((seconds - 2))" 500 "$work/writes" "${link_ports[@]}" &
writer_pid="$!"
measure "with MQTT" "$((seconds > 25 ? 20 : seconds - 5))"
ps -o rss=,pcpu= -p "$host_pid" | awk '{printf "host: %d KiB, %.1f %% CPU over its life so far\n", $1, $2}'
wait "$writer_pid" || echo "fleet: the writer missed replies"
wait "$host_pid" || true
grep host: "$work/host.out"
ps -o rss=,pcpu= -p "$broker_pid" | awk '{printf "broker: %d KiB, %.1f %% CPU over its life\n", $1, $2}'

python3 - "$work/writes" "$work/receipts" <<'EOF'
import sys
sent = {}
for line in open(sys.argv[1]):
    port, value, us = line.split()
    sent[("p" + port, value)] = int(us)
total, to_sample, to_host = [], [], []
for line in open(sys.argv[2]):
    parts = line.split()
    if len(parts) != 4:
        continue
    t = sent.get((parts[0], parts[1]))
    if t is not None:
        total.append((int(parts[2]) - t) / 1000)
        to_sample.append(int(parts[3]) - t / 1000)
        to_host.append(int(parts[2]) / 1000 - int(parts[3]))
def figures(v):
    v.sort()
    return "median %.1f ms, p99 %.1f ms, max %.1f ms" % (v[len(v) // 2], v[min(len(v) - 1, int(len(v) * 0.99))], v[-1])
if not total:
    print("latency: no receipts matched")
else:
    print("latency link write -> host: %d writes, %d received, %s" % (len(sent), len(total), figures(total)))
    print("  of which link write -> sampled in the node: %s" % figures(to_sample))
    print("  and sampled -> host receipt (broker, host): %s" % figures(to_host))
EOF
