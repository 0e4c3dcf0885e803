#!/usr/bin/env bash
# The Godot 4 engine's own multiplayer figures: eight players, each one
# engine process (bench/godot4) in both networks at once, ZEQMultiplayerPeer
# through zeq-relay and zeq-hostbridge-sim and the engine's
# ENetMultiplayerPeer on loopback (slot 1 serves). Prints a Markdown section:
# the per-frame cost of SceneMultiplayer.poll() while idle, ours beside ENet's
# from the same frames, and the delivery times of a reliable 1 MiB rpc
# (slot 2 to slot 1), taking turns.
#   usage: run-godot4-bench.sh ADDON_DIR BIN_DIR
# ADDON_DIR holds zeq.gdextension and the library; BIN_DIR zeq-relay and
# zeq-hostbridge-sim. GODOT4=engine; BENCH_FRAMES (default 600) idle frames
# timed per player; BENCH_BLOBS (default 5) 1 MiB rpcs per network.
set -uo pipefail

addon=${1:?usage: run-godot4-bench.sh ADDON_DIR BIN_DIR}
bin=${2:?usage: run-godot4-bench.sh ADDON_DIR BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../tests/godot/driver_lib.sh"
engine=${GODOT4:-godot4}
frames=${BENCH_FRAMES:-600}
blobs=${BENCH_BLOBS:-5}
players=8

fail() {
  echo "godot4 bench: $*" >&2
  exit 1
}
command -v "$engine" >/dev/null || fail "$engine is not installed"
[ -f "$addon/zeq.gdextension" ] || fail "no Godot 4 addon at $addon"

work=$(mktemp -d "${TMPDIR:-/tmp}/zeq-godot4-bench.XXXXXX")
chmod 700 "$work"
pids=()
trap 'driver_cleanup bench4' EXIT

project="$work/project"
cp -R "$here" "$project"
rm -f "$project/run-godot4-bench.sh"
mkdir -p "$project/addons" "$work/home/data" "$work/home/config" "$work/home/cache"
cp -R "$addon" "$project/addons/zeq"
engine_env=(env LANG=en XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
  XDG_CACHE_HOME="$work/home/cache")
"${engine_env[@]}" timeout 120 "$engine" --headless --path "$project" --import >"$work/import.out" 2>&1
grep -q zeq.gdextension "$project/.godot/extension_list.cfg" 2>/dev/null || fail "the import did not list the extension"

relay_secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
bridge_secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
ZEQ_RELAY_SECRET="$relay_secret" "$bin/zeq-relay" --tcp-port 0 --udp-port 0 --drain-seconds 0 \
  >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
wait_line "$work/relay.out" "zeq-relay: listening" "${pids[-1]}" >&2 || fail "the relay did not start"
listening=$(grep "zeq-relay: listening" "$work/relay.out")
tcp_port=$(echo "$listening" | sed -n 's/.*tcp=[^ ]*:\([0-9]*\).*/\1/p')
udp_port=$(echo "$listening" | sed -n 's/.*udp=[^ ]*:\([0-9]*\).*/\1/p')
room="bench:"
for ((slot = 1; slot <= players; slot++)); do
  room+="p$slot=t-bench-p$slot,"
done
ZEQ_HOSTBRIDGE_SECRET="$bridge_secret" ZEQ_RELAY_SECRET="$relay_secret" "$bin/zeq-hostbridge-sim" \
  --bootstrap "$work/bootstrap" --room "${room%,}" \
  --relay-host 127.0.0.1 --relay-tcp-port "$tcp_port" --relay-udp-port "$udp_port" \
  </dev/null 2>"$work/bridge.log" &
pids+=($!)
wait_line "$work/bridge.log" "serving" "${pids[-1]}" >&2 || fail "the bridge simulator did not start"
enet_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
player_pids=()
for ((slot = 1; slot <= players; slot++)); do
  "${engine_env[@]}" timeout 300 "$engine" --headless --path "$project" -- --bench-slot "$slot" \
    --bench-players "$players" --bench-frames "$frames" --bench-blobs "$blobs" --bench-port "$enet_port" \
    --bench-bootstrap "$work/bootstrap" --bench-secret "$bridge_secret" --bench-ticket "t-bench-p$slot" \
    >"$work/p$slot.out" 2>&1 &
  player_pids+=($!)
done
status=0
for pid in "${player_pids[@]}"; do
  wait "$pid" || status=1
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
if [ "$status" -ne 0 ] || grep -q "ERROR" "$work"/p*.out; then
  for ((slot = 1; slot <= players; slot++)); do
    echo "---- player $slot:" >&2
    tail -n 20 "$work/p$slot.out" >&2
  done
  fail "a player failed"
fi

# The figures, from every player's idle line and slot 1's blob line.
python3 - "$work" "$players" "$frames" "$blobs" "$load_before" "$load_after" <<'EOF'
import re, statistics, sys
work, players, frames, blobs, load_before, load_after = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
idle = {}
blob = None
for slot in range(1, players + 1):
    text = open("%s/p%d.out" % (work, slot)).read()
    m = re.search(r"idle slot=(\d+) frames=\d+ zeq_us=([\d.]+) enet_us=([\d.]+) zeq_max_us=(\d+) enet_max_us=(\d+)", text)
    idle[slot] = tuple(float(g) for g in m.groups()[1:])
    b = re.search(r"blob zeq_ms=([\d.,]+) enet_ms=([\d.,]+)", text)
    if b:
        blob = [[float(x) for x in g.split(",")] for g in b.groups()]
zeq_all = statistics.mean(v[0] for v in idle.values())
enet_all = statistics.mean(v[1] for v in idle.values())
print("| figure | ZEQMultiplayerPeer | ENetMultiplayerPeer | ratio | target |")
print("|---|---|---|---|---|")
print("| idle cost per frame, host (slot 1), mean | %.1f us | %.1f us | %.2f | |" % (idle[1][0], idle[1][1], idle[1][0] / idle[1][1]))
print("| idle cost per frame, mean of all %d players | %.1f us | %.1f us | %.2f | <= 2 |" % (players, zeq_all, enet_all, zeq_all / enet_all))
print("| idle cost per frame, worst single frame of any player | %d us | %d us | | |" % (max(v[2] for v in idle.values()), max(v[3] for v in idle.values())))
zeq_blob = statistics.median(blob[0])
enet_blob = statistics.median(blob[1])
print("| reliable 1 MiB rpc, slot 2 to slot 1, median of %d | %.1f ms | %.1f ms | %.2f | <= 1.5 |" % (len(blob[0]), zeq_blob, enet_blob, zeq_blob / enet_blob))
print()
print("All runs of the 1 MiB rpc (ms): ours %s; ENet %s." % (", ".join("%.1f" % x for x in blob[0]), ", ".join("%.1f" % x for x in blob[1])))
print("Idle frames timed per player: %s at 60 frames per second; load average %s before, %s after." % (frames, load_before, load_after))
EOF
