#!/usr/bin/env bash
# The lobby game (tests/godot/lobby) in one engine process per player,
# through the real zeq-relay and zeq-hostbridge-sim, ten matches in a row
# per scenario: three and eight players joining at once, staggered (0, 0.5,
# 2 and 6 s after the host) and before the host; then three players joining
# at once on a poor link (the library's network simulation: 60 ms latency,
# 20 ms jitter, 10 % loss, 5 % duplication, 5 % reordering). Every process prints
# PASS/FAIL per match; the last line is
#   godot-lobby: N passed, M failed
#   usage: run-lobby-tests.sh ADDON_DIR BIN_DIR
# LOBBY_RUNS=N plays N matches per scenario (default 10);
# KEEP_GODOT_TEST_OUTPUT=1 keeps the outputs.
set -uo pipefail
trap '' PIPE

addon=${1:?usage: run-lobby-tests.sh ADDON_DIR BIN_DIR}
bin=${2:?usage: run-lobby-tests.sh ADDON_DIR BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/driver_lib.sh"
engine=${GODOT_SERVER:-godot3-server}
runs=${LOBBY_RUNS:-10}
started_at=$SECONDS

fail_setup() {
  echo "godot-lobby: $*"
  echo "godot-lobby: 0 passed, 1 failed"
  exit 1
}
command -v "$engine" >/dev/null || fail_setup "$engine is not installed"
[ -f "$addon/ZEQMultiplayerPeer.gdns" ] || fail_setup "no multiplayer addon at $addon"
for program in "$bin/zeq-relay" "$bin/zeq-hostbridge-sim"; do
  [ -x "$program" ] || fail_setup "no $program"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zeq-godot-lobby.XXXXXX")
chmod 700 "$work"
pids=()
trap 'driver_cleanup lobby' EXIT

project="$work/project"
cp -R "$here/lobby" "$project"
mkdir -p "$project/addons"
cp -R "$addon" "$project/addons/zeq"

relay_secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
bridge_secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')

ZEQ_RELAY_SECRET="$relay_secret" "$bin/zeq-relay" --tcp-port 0 --udp-port 0 --drain-seconds 0 \
  >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
wait_line "$work/relay.out" "zeq-relay: listening" "${pids[-1]}" || fail_setup "the relay did not start"
listening=$(grep "zeq-relay: listening" "$work/relay.out")
tcp_port=$(echo "$listening" | sed -n 's/.*tcp=[^ ]*:\([0-9]*\).*/\1/p')
udp_port=$(echo "$listening" | sed -n 's/.*udp=[^ ]*:\([0-9]*\).*/\1/p')

# join_delay PATTERN SLOT: seconds this player waits before joining each match.
join_delay() {
  local pattern=$1 slot=$2
  case "$pattern" in
    together|impaired) echo 0 ;;
    hostlast) if [ "$slot" -eq 1 ]; then echo 1.5; else echo 0; fi ;;
    staggered)
      local delays=(0 0.5 2 6)
      if [ "$slot" -eq 1 ]; then echo 0; else echo "${delays[$(( (slot - 2) % 4 ))]}"; fi ;;
  esac
}

# The network simulation of the players of PATTERN (none for most).
simulation_of() {
  case "$1" in
    impaired) echo "latency_ms=60,jitter_ms=20,loss_percent=10,duplicate_percent=5,reorder_percent=5" ;;
    *) echo "" ;;
  esac
}

# Three and eight players of each pattern, three only on the poor link.
players_of() {
  case "$1" in
    impaired) echo 3 ;;
    *) echo 3 8 ;;
  esac
}

# start_scenario NAME PATTERN PLAYERS: a bridge with one room per match and
# one engine per player; the engine pids land in scenario_pids.
scenario_pids=()
start_scenario() {
  local name=$1 pattern=$2 players=$3 rooms=() run slot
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
  for ((slot = 1; slot <= players; slot++)); do
    local home="$work/home-$name-p$slot"
    mkdir -p "$home/data/godot/app_userdata/zeq-lobby-test" "$home/config"
    env LANG=en XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/config" \
      timeout 400 "$engine" --path "$project" --lobby-scenario "$name" --lobby-slot "$slot" \
      --lobby-players "$players" --lobby-runs "$runs" --lobby-delay "$(join_delay "$pattern" "$slot")" \
      --lobby-bootstrap "$work/bootstrap-$name" --lobby-secret "$bridge_secret" \
      --lobby-simulation "$(simulation_of "$pattern")" \
      >"$work/$name-p$slot.out" 2>&1 &
    scenario_pids+=($!)
    engine_out+=("$name-p$slot")
  done
}

passed=0
failed=0
engine_out=()
# Three and eight players of the same pattern play at the same time.
for pattern in together staggered hostlast impaired; do
  scenario_pids=()
  engine_out=()
  for players in $(players_of "$pattern"); do
    start_scenario "$pattern$players" "$pattern" "$players" || { failed=$((failed + 1)); continue; }
  done
  for i in "${!scenario_pids[@]}"; do
    wait "${scenario_pids[$i]}"
    rc=$?
    label=${engine_out[$i]}
    out="$work/$label.out"
    engine_result "lobby-$label" "$out" "$rc" "SCRIPT ERROR"
    passed=$((passed + ok))
    failed=$((failed + bad))
    # The slowest registration of this player's matches.
    slowest=$(sed -n 's/^PASS .*registered \([0-9]*\) ms.*/\1/p' "$out" | sort -n | tail -n 1)
    printf '%-12s %-40s %4d passed %3d failed  slowest registration %s ms\n' "${GODOT_TIER:-godot}" "lobby-$label" \
      "$ok" "$bad" "${slowest:--}"
  done
done
if [ "$failed" -ne 0 ]; then
  echo "---- relay.log:"
  tail -n 30 "$work/relay.log"
fi
echo "godot-lobby: wall time $((SECONDS - started_at)) s"
echo "godot-lobby: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
