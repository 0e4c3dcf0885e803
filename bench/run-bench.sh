#!/usr/bin/env bash
# Builds the data-plane benchmarks in their own release tree, runs them once
# and writes the figures to bench/RESULTS.md.
#   bench/run-bench.sh [build-dir] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build/bench}
jobs=${2:-2}
results=bench/RESULTS.md
mkdir -p "$build_dir"

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DZEQ_BUILD_BENCH=ON -DZEQ_BUILD_TESTS=OFF \
  >"$build_dir/cmake-bench.log" 2>&1 || { cat "$build_dir/cmake-bench.log"; exit 1; }
cmake --build "$build_dir" -j"$jobs" --target zeq-data-plane-bench zeq-relay

# 1 s per benchmark keeps the whole run (8 benchmarks, a relay start each
# time one is sized) well under two minutes on a 2-core machine.
command=("$build_dir/bench/zeq-data-plane-bench" --benchmark_min_time=1 --benchmark_color=false)
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"${command[@]}" 2>&1 | tee "$output"

cpu=$(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
{
  echo "# Data-plane benchmarks"
  echo
  echo "Machine: $(nproc) CPUs, ${cpu:-unknown CPU}; $(date -u +%Y-%m-%d)."
  echo
  echo "Command: \`make bench\`, which runs \`${command[*]}\`."
  echo
  echo "- Envelope: P2P envelope (kind 1, KTPV metadata) broadcast to the room;"
  echo "  the argument is the payload size; bytes_per_second counts the encoded"
  echo "  envelope per CPU second, in binary units (G = GiB)."
  echo "- RelayForward1KiB: player 1 -> zeq-relay -> player 2 over loopback, both"
  echo "  ends the library's TcpTransport in one thread, direct route to slot 2,"
  echo "  at most 64 frames in flight."
  echo "- RawTcpLoopback1KiB: the same length-prefixed frames between two plain"
  echo "  sockets, no relay (the machine's reference)."
  echo "- frames = frames/s, MB = 10^6 bytes/s of envelope bytes, frame_B = envelope"
  echo "  size in bytes (1 KiB payload plus header); the rates of these two are per"
  echo "  wall-clock second, since the relay works in another process."
  echo "- Time above CPU on the envelope rows means other processes held the cores"
  echo "  (see the load average); compare runs by their load."
  echo
  echo '```'
  cat "$output"
  echo '```'
} >"$results"
echo "written: $results"
