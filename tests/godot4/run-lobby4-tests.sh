#!/usr/bin/env bash
# The Godot 4 lobby game (tests/godot4/lobby) in one engine process per
# player, ten matches in a row per scenario, three and eight players at the
# same time:
#   enet-*  the control: the engine's own ENetMultiplayerPeer on loopback
#           (slot 1 serves), joining together, staggered (0, 0.5, 2 and 6 s
#           after the host) and before the host (1.5 s);
#   zeq-*   ZEQMultiplayerPeer through the real zeq-relay and
#           zeq-hostbridge-sim: the same three patterns, joining together
#           with SceneMultiplayer.server_relay off, and three players on a
#           poor link (the peer's network simulation: 60 ms latency, 20 ms
#           jitter, 10 % loss, 5 % duplication, 5 % reordering).
# A failure of the control is the test's own fault (or the machine's); one
# of ours alone is the peer's. Every process prints PASS/FAIL per match; the
# last line is
#   godot4-lobby: N passed, M failed
#   usage: run-lobby4-tests.sh ADDON_DIR BIN_DIR
# ADDON_DIR holds zeq.gdextension and its libraries; BIN_DIR zeq-relay and
# zeq-hostbridge-sim. LOBBY4_PEERS="enet zeq" picks the peers (default
# both; "enet" alone needs neither folder); LOBBY_RUNS=N plays N matches per
# scenario (default 10); GODOT4=engine; KEEP_GODOT_TEST_OUTPUT=1 keeps the
# outputs.
set -uo pipefail
trap '' PIPE

addon=${1:?usage: run-lobby4-tests.sh ADDON_DIR BIN_DIR}
bin=${2:?usage: run-lobby4-tests.sh ADDON_DIR BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../godot/driver_lib.sh"
engine=${GODOT4:-godot4}
peers=${LOBBY4_PEERS:-enet zeq}
runs=${LOBBY_RUNS:-10}
started_at=$SECONDS

fail_setup() {
  echo "godot4-lobby: $*"
  echo "godot4-lobby: 0 passed, 1 failed"
  exit 1
}
command -v "$engine" >/dev/null || fail_setup "$engine is not installed"
case " $peers " in
  *" zeq "*)
    [ -f "$addon/zeq.gdextension" ] || fail_setup "no Godot 4 addon at $addon"
    for program in "$bin/zeq-relay" "$bin/zeq-hostbridge-sim"; do
      [ -x "$program" ] || fail_setup "no $program"
    done ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/zeq-godot4-lobby.XXXXXX")
chmod 700 "$work"
pids=()
trap 'driver_cleanup lobby4' EXIT

project="$work/project"
cp -R "$here/lobby" "$project"
# The engine keeps per-project user data; give it a scratch home.
mkdir -p "$work/home/data" "$work/home/config" "$work/home/cache"
engine_env=(env LANG=en XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config"
  XDG_CACHE_HOME="$work/home/cache")
if [[ " $peers " == *" zeq "* ]]; then
  mkdir -p "$project/addons"
  cp -R "$addon" "$project/addons/zeq"
  # A project never opened in the editor loads its extensions only once an
  # import has listed them.
  "${engine_env[@]}" timeout 120 "$engine" --headless --path "$project" --import >"$work/import.out" 2>&1
  grep -q zeq.gdextension "$project/.godot/extension_list.cfg" 2>/dev/null ||
    { cat "$work/import.out"; fail_setup "the import did not list the extension"; }

  relay_secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
  bridge_secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
  ZEQ_RELAY_SECRET="$relay_secret" "$bin/zeq-relay" --tcp-port 0 --udp-port 0 --drain-seconds 0 \
    >"$work/relay.out" 2>"$work/relay.log" &
  pids+=($!)
  wait_line "$work/relay.out" "zeq-relay: listening" "${pids[-1]}" || fail_setup "the relay did not start"
  listening=$(grep "zeq-relay: listening" "$work/relay.out")
  tcp_port=$(echo "$listening" | sed -n 's/.*tcp=[^ ]*:\([0-9]*\).*/\1/p')
  udp_port=$(echo "$listening" | sed -n 's/.*udp=[^ ]*:\([0-9]*\).*/\1/p')
fi

# free_udp_ports COUNT: the first of COUNT consecutive UDP ports that are
# free on 127.0.0.1 now (ENet's host binds one per match).
free_udp_ports() {
  python3 - "$1" <<'EOF'
import random, socket, sys
count = int(sys.argv[1])
for _ in range(200):
    base = random.randrange(20000, 60000 - count)
    held = []
    try:
        for port in range(base, base + count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.append(s)
            s.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
    print(base)
    sys.exit(0)
sys.exit(1)
EOF
}

# join_delay PATTERN SLOT: seconds this player waits before joining each match.
join_delay() {
  local pattern=$1 slot=$2
  case "$pattern" in
    together|direct|impaired) echo 0 ;;
    hostlast) if [ "$slot" -eq 1 ]; then echo 1.5; else echo 0; fi ;;
    staggered)
      local delays=(0 0.5 2 6)
      if [ "$slot" -eq 1 ]; then echo 0; else echo "${delays[$(( (slot - 2) % 4 ))]}"; fi ;;
  esac
}

simulation_of() {
  case "$1" in
    impaired) echo "latency_ms=60,jitter_ms=20,loss_percent=10,duplicate_percent=5,reorder_percent=5" ;;
    *) echo "" ;;
  esac
}

relay_of() {
  case "$1" in
    direct) echo off ;;
    *) echo on ;;
  esac
}

players_of() {
  case "$1" in
    impaired) echo 3 ;;
    *) echo 3 8 ;;
  esac
}

# start_scenario PEER PATTERN PLAYERS: one engine per player (and for zeq a
# bridge with one room per match); the engine pids land in scenario_pids.
scenario_pids=()
engine_out=()
start_scenario() {
  local peer=$1 pattern=$2 players=$3 name="$1-$2$3" run slot peer_args=()
  if [ "$peer" = enet ]; then
    local base
    base=$(free_udp_ports "$runs") || return 1
    peer_args=(--lobby-port "$base")
  else
    local rooms=()
    for ((run = 0; run < runs; run++)); do
      local room="$name-r$run:" sep=""
      for ((slot = 1; slot <= players; slot++)); do
        room+="${sep}p$slot=t-$name-r$run-p$slot"
        sep=","
      done
      rooms+=(--room "$room")
    done
    ZEQ_HOSTBRIDGE_SECRET="$bridge_secret" ZEQ_RELAY_SECRET="$relay_secret" "$bin/zeq-hostbridge-sim" \
      --bootstrap "$work/bootstrap-$name" "${rooms[@]}" \
      --relay-host 127.0.0.1 --relay-tcp-port "$tcp_port" --relay-udp-port "$udp_port" \
      </dev/null 2>"$work/bridge-$name.log" &
    pids+=($!)
    wait_line "$work/bridge-$name.log" "serving" "${pids[-1]}" || return 1
    peer_args=(--lobby-bootstrap "$work/bootstrap-$name" --lobby-secret "$bridge_secret"
      --lobby-simulation "$(simulation_of "$pattern")")
  fi
  for ((slot = 1; slot <= players; slot++)); do
    "${engine_env[@]}" timeout 700 "$engine" --headless --path "$project" -- --lobby-peer "$peer" \
      --lobby-scenario "$name" --lobby-slot "$slot" --lobby-players "$players" --lobby-runs "$runs" \
      --lobby-delay "$(join_delay "$pattern" "$slot")" --lobby-relay "$(relay_of "$pattern")" \
      "${peer_args[@]}" >"$work/$name-p$slot.out" 2>&1 &
    scenario_pids+=($!)
    engine_out+=("$name-p$slot")
  done
}

patterns_of() {
  case "$1" in
    enet) echo together staggered hostlast ;;
    zeq) echo together direct staggered hostlast impaired ;;
  esac
}

passed=0
failed=0
# Three and eight players of the same peer and pattern play at the same time.
for peer in $peers; do
  for pattern in $(patterns_of "$peer"); do
    scenario_pids=()
    engine_out=()
    for players in $(players_of "$pattern"); do
      start_scenario "$peer" "$pattern" "$players" || { failed=$((failed + 1)); continue; }
    done
    for i in "${!scenario_pids[@]}"; do
      wait "${scenario_pids[$i]}"
      rc=$?
      label=${engine_out[$i]}
      out="$work/$label.out"
      if [[ $label == enet-* ]]; then
        # The engine's ENet peer complains when it still sends to a peer
        # that has just left (the leaving phase); that is the control's own
        # noise, and the only error it may print.
        sed -i '/Unable to send packet on channel 0, max channels: 0/{N;d}' "$out"
      fi
      engine_result "lobby-$label" "$out" "$rc" "SCRIPT ERROR|ERROR:"
      passed=$((passed + ok))
      failed=$((failed + bad))
      slowest=$(sed -n 's/^PASS .*registered \([0-9]*\) ms.*/\1/p' "$out" | sort -n | tail -n 1)
      printf '%-12s %-40s %4d passed %3d failed  slowest registration %s ms\n' godot4 "lobby-$label" \
        "$ok" "$bad" "${slowest:--}"
    done
  done
done
if [ "$failed" -ne 0 ] && [ -f "$work/relay.log" ]; then
  echo "---- relay.log:"
  tail -n 30 "$work/relay.log"
fi
echo "godot4-lobby: wall time $((SECONDS - started_at)) s"
echo "godot4-lobby: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
