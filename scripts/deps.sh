#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
# Usage: scripts/deps.sh [--run] [extra packages...]
#   --run: only what building the run-time and the tools needs, not the tests' and benchmarks' tools.
set -euo pipefail
# The run-time links libmodbus and toml++ (found through pkg-config) for its
# field input/output, libsystemd for the service manager's notifications, and
# nlohmann-json for the symbol files that name a program's variables, libmosquitto
# and protobuf-c (with its compiler) for the MQTT edge node, zlib for the CRC-32
# of the stored files.
packages=(cmake ninja-build g++ pkg-config libmodbus-dev libtomlplusplus-dev libcli11-dev libsystemd-dev
          nlohmann-json3-dev libmosquitto-dev libprotobuf-c-dev protobuf-c-compiler zlib1g-dev)
if [ "${1:-}" = "--run" ]; then
  shift
else
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev curl python3 chromium mbpoll python3-pymodbus socat
             mosquitto openssl valgrind)
  # bench/rt_cycle.sh: the deterministic cycle beside cyclictest, every processor kept busy.
  packages+=(rt-tests stress-ng)
  # The browser test drives chromium from node; a node from elsewhere (with its
  # own npm) is used as it is, since Debian's npm would not fit it.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
fi
# The diagnostics pages get their chart library from npm at build time.
command -v npm >/dev/null 2>&1 || packages+=(npm)
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
