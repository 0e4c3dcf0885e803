#!/usr/bin/env bash
# The multiplayer part of the engine tests: ZEQMultiplayerTransport in
# several engine processes at once, against the real zeq-relay,
# zeq-hostbridge-sim and the test-only zeq-room-host-peer (all in BIN_DIR).
#   - mproom-alice/bob/carol/dave: a hosted room of four joined with launch
#     tickets; the driver sends the bridge's room events when the players
#     leave the matching marks;
#   - mpctx: test-context descriptors for a room hosted by zeq-room-host-peer,
#     and close() during a connect to a bootstrap server that never answers;
#   - mppeer-ann/ben/cal: ZEQMultiplayerPeer as the SceneTree's network_peer
#     in a second hosted room of three ("peers"), with marks of its own; the
#     driver sends that room's events too.
# Every process prints PASS/FAIL lines; the last line is
#   godot-multiplayer: N passed, M failed
#   usage: run-multiplayer-tests.sh ADDON_DIR BIN_DIR
# KEEP_GODOT_TEST_OUTPUT=1 keeps the outputs.
set -uo pipefail
# A control line to a tool that has died must fail the write, not kill us.
trap '' PIPE

addon=${1:?usage: run-multiplayer-tests.sh ADDON_DIR BIN_DIR}
bin=${2:?usage: run-multiplayer-tests.sh ADDON_DIR BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/driver_lib.sh"
engine=${GODOT_SERVER:-godot3-server}
relay="$bin/zeq-relay"
bridge="$bin/zeq-hostbridge-sim"
host_peer="$bin/zeq-room-host-peer"
started_at=$SECONDS

fail_setup() {
  echo "godot-multiplayer: $*"
  echo "godot-multiplayer: 0 passed, 1 failed"
  exit 1
}
command -v "$engine" >/dev/null || fail_setup "$engine is not installed"
[ -f "$addon/ZEQMultiplayerTransport.gdns" ] || fail_setup "no multiplayer addon at $addon"
for program in "$relay" "$bridge" "$host_peer"; do
  [ -x "$program" ] || fail_setup "no $program"
done

# Private folder (0700): the bridge only serves pipes in folders that are
# its user's alone; the marks and descriptors live there too.
work=$(mktemp -d "${TMPDIR:-/tmp}/zeq-godot-mp.XXXXXX")
marks="$work/marks"
mkdir -m 700 "$marks"
peer_marks="$work/peer-marks"
mkdir -m 700 "$peer_marks"
pids=()
stalled_pid=""
driver_cleanup_extra() {
  exec 3>&- 4>&- 2>/dev/null
  [ -n "$stalled_pid" ] && kill -CONT "$stalled_pid" 2>/dev/null
}
trap 'driver_cleanup multiplayer' EXIT

project="$work/project"
cp -R "$here/project" "$project"
mkdir -p "$project/addons"
cp -R "$addon" "$project/addons/zeq"

relay_secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
bridge_secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')

# The relay: 64 KiB frames (a 16 MiB packet is 512 fragments) and room for
# whole 16 MiB packets waiting for a slow reader.
ZEQ_RELAY_SECRET="$relay_secret" "$relay" --tcp-port 0 --udp-port 0 --drain-seconds 0 --frame-max-bytes 65536 \
  --tcp-queue-max-bytes 134217728 >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
wait_line "$work/relay.out" "zeq-relay: listening" "${pids[-1]}" || fail_setup "the relay did not start"
listening=$(grep "zeq-relay: listening" "$work/relay.out")
tcp_port=$(echo "$listening" | sed -n 's/.*tcp=[^ ]*:\([0-9]*\).*/\1/p')
udp_port=$(echo "$listening" | sed -n 's/.*udp=[^ ]*:\([0-9]*\).*/\1/p')

# The hosted rooms: alice hosts, then bob, carol and dave; and "peers",
# where ann hosts, then ben and cal. Control lines go in through a FIFO
# held open on descriptor 3.
mkfifo "$work/bridge.in"
ZEQ_HOSTBRIDGE_SECRET="$bridge_secret" ZEQ_RELAY_SECRET="$relay_secret" "$bridge" \
  --bootstrap "$work/bootstrap" --room "arena:alice=ticket-alice,bob=ticket-bob,carol=ticket-carol,dave=ticket-dave" \
  --room "peers:ann=ticket-ann,ben=ticket-ben,cal=ticket-cal" \
  --relay-host 127.0.0.1 --relay-tcp-port "$tcp_port" --relay-udp-port "$udp_port" \
  <"$work/bridge.in" 2>"$work/bridge.log" &
pids+=($!)
exec 3>"$work/bridge.in"
wait_line "$work/bridge.log" "serving" "${pids[-1]}" || fail_setup "the bridge did not start"

# A second bridge, stopped once it serves: its bootstrap pipe accepts and
# never answers.
ZEQ_HOSTBRIDGE_SECRET="$bridge_secret" ZEQ_RELAY_SECRET="$relay_secret" "$bridge" \
  --bootstrap "$work/stalled" --room "void:nobody=ticket-void" \
  --relay-tcp-port "$tcp_port" --relay-udp-port "$udp_port" </dev/null 2>"$work/stalled.log" &
pids+=($!)
wait_line "$work/stalled.log" "serving" "${pids[-1]}" || fail_setup "the stalled bridge did not start"
stalled_pid=${pids[-1]}
kill -STOP "$stalled_pid"

# Descriptors for the test-context rooms, from minted tokens.
mint() {
  ZEQ_RELAY_SECRET="$relay_secret" "$relay" mint --room "$1" --player "$2" --roster "$3"
}
expires=$(( $(date +%s) * 1000 + 3600000 ))
descriptor() {
  local token
  token=$(mint "$@") || return 1
  printf '{"version":1,"token":"%s","expiresAtUnixMs":%s,"transports":{"tcp":{"host":"127.0.0.1","port":%s,"frameMaxBytes":65536},"rawUdp":{"host":"127.0.0.1","port":%s,"payloadMaxBytes":1200}}}' \
    "$token" "$expires" "$tcp_port" "$udp_port"
}
lobby="1:lobby-host,2:p2,3:p3,4:p4"
for player in p2 p3 p4; do
  descriptor lobby "$player" "$lobby" >"$marks/desc-$player.json" || fail_setup "mint for $player failed"
done
descriptor duo solo "1:duo-host,2:solo" >"$marks/desc-solo.json" || fail_setup "mint for solo failed"
host_token=$(mint lobby lobby-host "$lobby") || fail_setup "mint for the lobby host failed"

mkfifo "$work/peer.in"
"$host_peer" --host 127.0.0.1 --tcp-port "$tcp_port" --udp-port "$udp_port" --token "$host_token" \
  <"$work/peer.in" >"$work/peer.out" 2>&1 &
pids+=($!)
exec 4>"$work/peer.in"
wait_line "$work/peer.out" "ready" "${pids[-1]}" || fail_setup "the room host peer did not start"

# The engine processes, all at once.
groups=(mproom-alice mproom-bob mproom-carol mproom-dave mpctx mppeer-ann mppeer-ben mppeer-cal)
engine_pids=()
for group in "${groups[@]}"; do
  group_marks=$marks
  [[ $group == mppeer-* ]] && group_marks=$peer_marks
  mkdir -p "$work/$group-data/godot/app_userdata/zeq-engine-tests" "$work/$group-config"
  env LANG=en XDG_DATA_HOME="$work/$group-data" XDG_CONFIG_HOME="$work/$group-config" \
    XDG_CACHE_HOME="$work/$group-config" \
    timeout 100 "$engine" --path "$project" -s res://runner.gd --group "$group" --work "$group_marks" \
    --role "${group#*-}" --bootstrap "$work/bootstrap" --stalled "$work/stalled" \
    --secret "$bridge_secret" >"$work/$group.out" 2>&1 &
  engine_pids+=($!)
done

# The bridge's room events and the host peer's notice, each once its marks are there.
have_in() {
  local dir=$1 name
  shift
  for name in "$@"; do
    [ -e "$dir/$name" ] || return 1
  done
}
have() { have_in "$marks" "$@"; }
have_peer() { have_in "$peer_marks" "$@"; }
sent_left="" sent_detach="" sent_host="" sent_notice="" sent_peer_left="" sent_peer_host=""
while :; do
  running=0
  for pid in "${engine_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null && running=$((running + 1))
  done
  [ "$running" -eq 0 ] && break
  if [ -z "$sent_left" ] && have ready-left-alice ready-left-bob ready-left-carol ready-left-dave; then
    echo "left arena dave" >&3
    sent_left=1
  fi
  if [ -z "$sent_detach" ] && have saw-left-alice saw-left-bob saw-left-carol ready-detach-dave; then
    echo "detach arena dave sim-maintenance" >&3
    sent_detach=1
  fi
  if [ -z "$sent_host" ] && have ready-host-alice ready-host-bob ready-host-carol detached-dave; then
    echo "host arena bob" >&3
    sent_host=1
  fi
  if [ -z "$sent_peer_left" ] && have_peer ready-left-ann ready-left-ben ready-left-cal; then
    echo "left peers cal" >&3
    sent_peer_left=1
  fi
  if [ -z "$sent_peer_host" ] && have_peer ready-host-ann ready-host-cal; then
    echo "host peers cal" >&3
    sent_peer_host=1
  fi
  if [ -z "$sent_notice" ] && have cue-notice; then
    echo "notice" >&4
    sent_notice=1
  fi
  sleep 0.05
done

passed=0
failed=0
for i in "${!groups[@]}"; do
  group=${groups[$i]}
  wait "${engine_pids[$i]}"
  rc=$?
  engine_result "$group" "$work/$group.out" "$rc" "SCRIPT ERROR"
  passed=$((passed + ok))
  failed=$((failed + bad))
  printf '%-12s %-40s %4d passed %3d failed\n' "${GODOT_TIER:-godot}" "$group" "$ok" "$bad"
done
if [ "$failed" -ne 0 ]; then
  for log in relay.log bridge.log peer.out; do
    echo "---- $log:"
    tail -n 30 "$work/$log"
  done
fi
echo "godot-multiplayer: wall time $((SECONDS - started_at)) s"
echo "godot-multiplayer: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
