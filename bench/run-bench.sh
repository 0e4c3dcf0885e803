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

# ENet is a reference of the multiplayer figures: Debian's libenet-dev,
# installed only when it is missing.
if ! dpkg -s libenet-dev >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ]; then apt-get install -y libenet-dev; else sudo apt-get install -y libenet-dev; fi
fi

# The Godot 4 engine of the build cache (make deps), for the engine's own
# figures at the end; without it they are left out.
godot4=${GODOT4:-$(pwd)/build/cache/engines/bin/godot4}
godot4_option=()
[ -x "$godot4" ] && godot4_option=(-DZEQ_GODOT4_ENGINE="$godot4")

cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DZEQ_BUILD_BENCH=ON -DZEQ_BUILD_TESTS=OFF \
  "${godot4_option[@]}" >"$build_dir/cmake-bench.log" 2>&1 || { cat "$build_dir/cmake-bench.log"; exit 1; }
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
  echo "  at most 64 frames in flight; scraped:1 is the same while a scraper asks"
  echo "  the relay's /metrics once a second (scrapes = answers received)."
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

# Desktop session figures (their own program with its own clock; it starts
# zeq-desktop-sim from <build>/bin), appended to the same file.
cmake --build "$build_dir" -j"$jobs" --target zeq-desktop-bench
desktop_command=("$build_dir/bench/zeq-desktop-bench")
desktop_output=$(mktemp)
trap 'rm -f "$output" "$desktop_output"' EXIT
"${desktop_command[@]}" 2>&1 | tee "$desktop_output"
{
  echo
  echo "# Desktop session"
  echo
  echo "Command: \`${desktop_command[*]}\` (load average: $(cut -d' ' -f1-3 /proc/loadavg))."
  echo "The session client over the real Unix socket against a zeq-desktop-sim process;"
  echo "round trips are measured on the calling thread, polling drain_events."
  echo
  cat "$desktop_output"
} >>"$results"

# Multiplayer data path: the session through zeq-relay beside plain sockets
# through zeq-raw-forwarder and ENet, each pair measured in this run; one
# table, appended to the same file.
cmake --build "$build_dir" -j"$jobs" --target zeq-multiplayer-bench zeq-raw-forwarder \
  zeq-raw-batch-forwarder zeq-relay
mp_command=("$build_dir/bench/zeq-multiplayer-bench" --seconds 2)
mp_output="$build_dir/multiplayer-bench.md"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
"${mp_command[@]}" >"$mp_output" || echo "zeq-multiplayer-bench: some figures failed (see the table)"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
cat "$mp_output"
{
  echo
  echo "# Multiplayer data path"
  echo
  echo "Machine: $(nproc) CPUs, ${cpu:-unknown CPU}; $(date -u +%Y-%m-%d); load average $load_before before the run, $load_after after."
  echo
  echo "Command: \`make bench\`, which runs \`${mp_command[*]}\`."
  echo
  echo "![ours beside each reference, as ratios](results.svg)"
  echo
  echo "- All on loopback in one thread of one process, except zeq-relay and"
  echo "  zeq-raw-forwarder (processes of their own). Ours: MultiplayerSession of"
  echo "  players 1 (host), 2 and 3 in one room of zeq-relay, test-context descriptors"
  echo "  with minted tokens; both ends poll as fast as they can."
  echo "- zeq-raw-forwarder: a plain poll() loop that pairs connections and datagram"
  echo "  senders and forwards whole length-prefixed frames / datagrams, nothing else."
  echo "- ENet: a client host and a server host in this process, no relay between."
  echo "- Ratio = ours / reference. For rates higher is better; for times and CPU"
  echo "  costs (marked) higher is worse. MB = 10^6 bytes."
  echo "- Rates run 2 s each; loss counts what was accepted for sending and never"
  echo "  arrived (the sender goes as fast as its queue lets it)."
  echo "- Figure 4 (ours and both references alike) first sends 4 untimed packets:"
  echo "  slow start, buffer growth and the allocator's first 16 MiB buffers are"
  echo "  one-time costs. ZEQ_BENCH_WARMUP=0 times the first packets instead;"
  echo "  the program prints every timed run, with page faults, on standard error."
  echo "- zeq-raw-batch-forwarder (figure 7, second reference): datagrams only,"
  echo "  recvmmsg / sendmmsg with runs for one address sent as one segmented"
  echo "  (UDP_SEGMENT) message, as zeq-relay batches; the machine's limit."
  echo "- Figure 6, 64 packets: one poll() of the session that sends 64 queued"
  echo "  unreliable packets (one sendmmsg on Linux) beside 64 send() calls."
  echo "- Figure 6, 1,000 waiting packets: ours (sent by player 2 through"
  echo "  zeq-relay) and the reference (the same frames through zeq-raw-forwarder,"
  echo "  read from a plain socket, cut, and each handed to the same kind of handler"
  echo "  as ours, which copies it out) run in turns, 41 runs each, each begun once"
  echo "  the whole batch waits in the receiving socket. The reading thread stays on"
  echo "  one core and the relay and forwarders on the other, so that every run reads"
  echo "  frames written on the other core (left to the scheduler, whole runs moved"
  echo "  by half). The ratio is of the medians, with the lowest and highest beside"
  echo "  them as the spread; the next rows give the ratio of the lowest runs and the"
  echo "  ratio to reading and cutting alone. ZEQ_BENCH_WAITING_RUNS=N sets the runs."
  echo "- Figure 9: rooms of 4 on one zeq-relay, every player driven by this one"
  echo "  process; \"updates sent / due\" says whether this process kept up (on 2"
  echo "  cores it cannot for 1024 players); players per core = players / the"
  echo "  relay's share of a core at the largest load sent whole with < 1 % loss."
  echo
  cat "$mp_output"
} >>"$results"

# The engine's own figures: ZEQMultiplayerPeer beside ENetMultiplayerPeer in
# Godot 4, eight player processes, each in both networks at once.
if [ -x "$godot4" ]; then
  cmake --build "$build_dir" -j"$jobs" --target zeq_godot4 zeq-relay zeq-hostbridge-sim
  addon4=$(mktemp -d)
  trap 'rm -f "$output" "$desktop_output"; rm -rf "$addon4"' EXIT
  mkdir -p "$addon4/zeq/bin/linux"
  cp addon4/zeq.gdextension "$addon4/zeq/"
  cp "$build_dir/lib/libzeq_godot4.so" "$addon4/zeq/bin/linux/"
  godot4_output="$build_dir/godot4-bench.md"
  if GODOT4="$godot4" bench/godot4/run-godot4-bench.sh "$addon4/zeq" "$build_dir/bin" >"$godot4_output"; then
    cat "$godot4_output"
    {
      echo
      echo "# Godot 4: ZEQMultiplayerPeer beside ENetMultiplayerPeer"
      echo
      echo "Machine: $(nproc) CPUs, ${cpu:-unknown CPU}; $(date -u +%Y-%m-%d)."
      echo
      echo "Command: \`make bench\`, which runs \`bench/godot4/run-godot4-bench.sh\` with Godot $("$godot4" --version 2>/dev/null | head -n 1)."
      echo
      echo "- Eight players, one headless engine process each, every process in both networks at once"
      echo "  (each under a SceneMultiplayer of its own): ours through zeq-relay and zeq-hostbridge-sim,"
      echo "  ENet on loopback with slot 1 serving. The same frames time both."
      echo "- Idle cost: SceneMultiplayer.poll() per frame once everyone is connected and nothing is"
      echo "  sent (the peer's poll and what the engine does with it), 60 frames per second."
      echo "- 1 MiB rpc: one reliable rpc carrying a PackedByteArray of 1 MiB from slot 2 to slot 1,"
      echo "  from the call to the rpc running at slot 1 (one wall clock for both processes), both"
      echo "  processes polling as fast as they can; the networks take turns, the next rpc once"
      echo "  the last was acknowledged."
      echo
      cat "$godot4_output"
    } >>"$results"
  else
    echo "godot4 bench: failed; no Godot 4 figures this time" >&2
  fi
fi

# The picture: every ratio of the table, drawn by gnuplot (Debian's
# gnuplot-nox) next to RESULTS.md.
bench/plot-results.sh "$mp_output" bench/results.svg \
  "ZEQ multiplayer figures, $(date -u +%Y-%m-%d), load $load_before: ours / reference"
echo "written: $results"
