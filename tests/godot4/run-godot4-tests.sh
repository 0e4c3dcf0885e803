#!/usr/bin/env bash
# Runs the Godot 4 engine tests (Godot 4.6 headless, the godot4 wrapper of
# the engine root) against the built Godot 4 addon: the desktop client's
# groups against zeq-desktop-sim, and ZEQMultiplayerTransport through
# zeq-relay (from the simulator's folder). Every group runs in its own engine
# process. The last line is
#   godot4: N passed, M failed
#   usage: run-godot4-tests.sh ADDON4_DIR SIM_BINARY
# GODOT4 names the engine (default: the engine root's wrapper under
# build/cache); KEEP_GODOT_TEST_OUTPUT=1 keeps the outputs.
set -uo pipefail

addon=${1:?usage: run-godot4-tests.sh ADDON4_DIR SIM_BINARY}
sim=${2:?usage: run-godot4-tests.sh ADDON4_DIR SIM_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
engine=${GODOT4:-$here/../../build/cache/engines/bin/godot4}
bin=$(dirname "$sim")
relay="$bin/zeq-relay"

fail_setup() {
  echo "godot4: $*"
  echo "godot4: 0 passed, 1 failed"
  exit 1
}
[ -x "$engine" ] || fail_setup "no Godot 4 engine at $engine (scripts/fetch-engines.sh)"
[ -f "$addon/zeq.gdextension" ] || fail_setup "no Godot 4 addon at $addon"
[ -x "$sim" ] || fail_setup "no desktop simulator at $sim"
[ -x "$relay" ] || fail_setup "no relay at $relay"

# A private folder (mode 0700): the simulator only serves sockets in folders
# that are its user's alone.
work=$(mktemp -d "${TMPDIR:-/tmp}/zeq-godot4-tests.XXXXXX")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ -n "${KEEP_GODOT_TEST_OUTPUT:-}" ]; then
    echo "godot4: outputs kept in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

project="$work/project"
cp -R "$here/project" "$project"
mkdir -p "$project/addons"
cp -R "$addon" "$project/addons/zeq"
mkdir -p "$work/data" "$work/config" "$work/cache"

# engine ARGS...: the engine with a scratch home and no app id of ours.
engine() {
  env -u VANTREL_APP_ID -u ZEQ_APP_ID -u VANTREL_DESKTOP_PATH \
    LANG=en XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    timeout 180 "$engine" --headless "$@"
}

# A project never opened in the editor loads no extension until an import
# has written .godot/extension_list.cfg. Godot 4.5 and 4.6 crash while
# quitting the first headless editor run that finds a new extension (in
# their documentation of extension classes, before the extension's own
# deinitialization; godotengine/godot#111048), so the first import may end
# with a signal. It must still write the list; a second import, which finds
# the extension known, must load and unload it and exit cleanly.
engine --path "$project" --import >"$work/import1.out" 2>&1
[ -f "$project/.godot/extension_list.cfg" ] || { tail -n 20 "$work/import1.out"; fail_setup "the import wrote no extension list"; }
if ! engine --path "$project" --import >"$work/import2.out" 2>&1; then
  tail -n 20 "$work/import2.out"
  fail_setup "the second import did not exit cleanly"
fi

passed=0
failed=0

# count_group LABEL OUT RC: adds the group's "group LABEL: N passed, M
# failed" line to the totals; an engine that ended early, a script error or
# a non-zero exit without a failed case counts as one more failure.
count_group() {
  local label=$1 out=$2 rc=$3
  local summary ok bad broken=""
  summary=$(grep -E "^group $label: [0-9]+ passed, [0-9]+ failed" "$out" | tail -n 1)
  ok=$(echo "$summary" | sed -n 's/.*: \([0-9]*\) passed, \([0-9]*\) failed.*/\1/p')
  bad=$(echo "$summary" | sed -n 's/.*: \([0-9]*\) passed, \([0-9]*\) failed.*/\2/p')
  ok=${ok:-0}
  bad=${bad:-0}
  if [ -z "$summary" ]; then
    broken="the engine exited with $rc before the group finished"
  elif grep -qE "SCRIPT ERROR|Parse Error" "$out"; then
    broken="the test scripts hit a script error"
  elif [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then
    broken="the engine exited with $rc"
  fi
  [ -n "$broken" ] && bad=$((bad + 1))
  passed=$((passed + ok))
  failed=$((failed + bad))
  grep -E '^FAIL ' "$out"
  if [ -n "$broken" ]; then
    echo "---- godot4 $label: $broken; its output:"
    tail -n 40 "$out"
  fi
  printf '%-12s %-40s %4d passed %3d failed\n' godot4 "$label" "$ok" "$bad"
}

# run_group LABEL SOCKET [options for the runner...]
run_group() {
  local label=$1 socket=$2
  shift 2
  local out="$work/$label.out"
  VANTREL_DESKTOP_PIPE_ENDPOINT="$socket" engine --path "$project" -s res://runner.gd -- --group "$label" "$@" \
    >"$out" 2>&1
  count_group "$label" "$out" $?
}

# start_sim NAME [simulator options...]: serves $work/NAME.sock; sets SIM_SOCKET.
start_sim() {
  local name=$1
  shift
  SIM_SOCKET="$work/$name.sock"
  VANTREL_DESKTOP_PIPE_ENDPOINT="$SIM_SOCKET" "$sim" "$@" 2>"$work/$name.sim.log" &
  pids+=($!)
  local deadline=$((SECONDS + 10))
  while [ ! -S "$SIM_SOCKET" ]; do
    if ! kill -0 "${pids[-1]}" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "---- desktop simulator '$name' did not start:"
      cat "$work/$name.sim.log"
      return 1
    fi
    sleep 0.05
  done
}

# scripted GROUP [simulator options...]: the group against a simulator of its own.
scripted() {
  local group=$1
  shift
  if start_sim "$group" "$@"; then
    run_group "$group" "$SIM_SOCKET"
  else
    failed=$((failed + 1))
  fi
}

scripted desktop
scripted badcalls
scripted antiaddiction \
  --directive "after 100 ms anti-addiction '{\"restricted\":true,\"minutesLeft\":30}' ''" \
  --directive "after 200 ms anti-addiction 'not json' '[1,2]'" \
  --directive "after 300 ms anti-addiction '7' '{\"kind\":\"notice\"}'"
scripted detached --directive "on connection 1 after 300 ms detached sim-maintenance"

# --- ZEQMultiplayerTransport through the relay ----------------------------------
marks="$work/marks"
mkdir -m 700 "$marks"
relay_secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
ZEQ_RELAY_SECRET="$relay_secret" "$relay" --tcp-port 0 --udp-port 0 --drain-seconds 0 --frame-max-bytes 65536 \
  >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
deadline=$((SECONDS + 10))
until grep -q "zeq-relay: listening" "$work/relay.out" 2>/dev/null; do
  if ! kill -0 "${pids[-1]}" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    cat "$work/relay.log"
    fail_setup "the relay did not start"
  fi
  sleep 0.05
done
listening=$(grep "zeq-relay: listening" "$work/relay.out")
tcp_port=$(echo "$listening" | sed -n 's/.*tcp=[^ ]*:\([0-9]*\).*/\1/p')
udp_port=$(echo "$listening" | sed -n 's/.*udp=[^ ]*:\([0-9]*\).*/\1/p')
expires=$(($(date +%s) * 1000 + 3600000))
roster="1:duo-host,2:duo-guest"
for player in duo-host duo-guest; do
  token=$(ZEQ_RELAY_SECRET="$relay_secret" "$relay" mint --room duo --player "$player" --roster "$roster") ||
    fail_setup "mint for $player failed"
  printf '{"version":1,"token":"%s","expiresAtUnixMs":%s,"transports":{"tcp":{"host":"127.0.0.1","port":%s,"frameMaxBytes":65536},"rawUdp":{"host":"127.0.0.1","port":%s,"payloadMaxBytes":1200}}}' \
    "$token" "$expires" "$tcp_port" "$udp_port" >"$marks/desc-$player.json"
done
run_group transport "$work/nobody-serves-this.sock" --work "$marks"

echo "godot4: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
