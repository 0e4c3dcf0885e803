#!/usr/bin/env bash
# Runs the GDScript tests in the real engine (Debian's godot3-server) against
# the built addon and zeq-desktop-sim; one group (run-desktop-tests.sh) runs
# in the desktop engine (godot3) on a virtual display. Every group runs in its own engine
# process; a group that needs a scripted desktop gets its own simulator. The
# multiplayer part (run-multiplayer-tests.sh) uses zeq-relay,
# zeq-hostbridge-sim and zeq-room-host-peer from the simulator's folder. The
# last line is
#   TIER: N passed, M failed
# where TIER is $GODOT_TIER (default "godot").
#   usage: run-godot-tests.sh ADDON_DIR SIM_BINARY
# GODOT_SERVER and GODOT_DESKTOP choose the engines (default Debian's
# godot3-server and godot3). Errors that the same engine prints with no addon
# at all (its headless editor on an empty project, a game that talks over its
# own ENet peer) are the engine's own noise, not failures; every other error
# line still fails its group.
# KEEP_GODOT_TEST_OUTPUT=1 keeps the engine and simulator outputs.
set -uo pipefail

addon=${1:?usage: run-godot-tests.sh ADDON_DIR SIM_BINARY}
sim=${2:?usage: run-godot-tests.sh ADDON_DIR SIM_BINARY}
here=$(cd "$(dirname "$0")" && pwd)
engine=${GODOT_SERVER:-godot3-server}
tier=${GODOT_TIER:-godot}

fail_setup() {
  echo "$tier: $*"
  echo "$tier: 0 passed, 1 failed"
  exit 1
}
command -v "$engine" >/dev/null || fail_setup "$engine is not installed"
[ -f "$addon/zeq.gdnlib" ] || fail_setup "no addon at $addon"
[ -x "$sim" ] || fail_setup "no desktop simulator at $sim"

# A private folder (mode 0700): the simulator only serves sockets in folders
# that are its user's alone.
work=$(mktemp -d "${TMPDIR:-/tmp}/zeq-godot-tests.XXXXXX")
sim_pids=()
cleanup() {
  local pid
  for pid in "${sim_pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ -n "${KEEP_GODOT_TEST_OUTPUT:-}" ]; then
    echo "godot: outputs kept in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT

project="$work/project"
cp -R "$here/project" "$project"
mkdir -p "$project/addons"
cp -R "$addon" "$project/addons/zeq"
# The engine keeps per-project user data; give it a scratch home.
mkdir -p "$work/data/godot/app_userdata/zeq-engine-tests" "$work/config" "$work/cache"

passed=0
failed=0

# The engine's own noise: the error lines it prints with no addon anywhere.
noise="$work/engine-noise.txt"
control="$work/control"
mkdir -p "$control"
cp "$here/control/project.godot" "$here/control/enet_control.gd" "$control/"
{
  LANG=en XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    timeout 120 "$engine" --path "$control" -e --quit 2>&1
  LANG=en XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    timeout 120 "$engine" --path "$control" -s res://enet_control.gd 2>&1
} >"$work/control.out"
grep -q '^control: enet exchanged' "$work/control.out" || fail_setup "the engine's control game did not run: $(tail -n 5 "$work/control.out")"
grep -E '^(SCRIPT )?ERROR' "$work/control.out" | sort -u >"$noise"

# start_sim NAME [simulator options...]: serves $work/NAME.sock; sets SIM_SOCKET.
start_sim() {
  local name=$1
  shift
  SIM_SOCKET="$work/$name.sock"
  VANTREL_DESKTOP_PIPE_ENDPOINT="$SIM_SOCKET" "$sim" "$@" 2>"$work/$name.sim.log" &
  local pid=$!
  sim_pids+=("$pid")
  local deadline=$((SECONDS + 10))
  while [ ! -S "$SIM_SOCKET" ]; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "---- desktop simulator '$name' did not start:"
      cat "$work/$name.sim.log"
      return 1
    fi
    sleep 0.05
  done
}

stop_sim() {
  local pid=${sim_pids[-1]}
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  unset 'sim_pids[-1]'
}

# count_group LABEL OUT RC ERROR_PATTERN ERROR_TEXT: adds the group's
# "group LABEL: N passed, M failed" line of OUT to the totals; an engine that
# ended early, a line matching ERROR_PATTERN or a non-zero exit without a
# failed case counts as one more failure.
count_group() {
  local label=$1 out=$2 rc=$3 error_pattern=$4 error_text=$5
  local summary ok bad broken=""
  summary=$(grep -E "^group $label: [0-9]+ passed, [0-9]+ failed" "$out" | tail -n 1)
  ok=$(echo "$summary" | sed -n 's/.*: \([0-9]*\) passed, \([0-9]*\) failed.*/\1/p')
  bad=$(echo "$summary" | sed -n 's/.*: \([0-9]*\) passed, \([0-9]*\) failed.*/\2/p')
  ok=${ok:-0}
  bad=${bad:-0}
  if [ -z "$summary" ]; then
    broken="the engine exited with $rc before the group finished"
  elif grep -E "$error_pattern" "$out" | grep -qvxFf "$noise"; then
    broken=$error_text
  elif [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then
    broken="the engine exited with $rc"
  fi
  [ -n "$broken" ] && bad=$((bad + 1))
  passed=$((passed + ok))
  failed=$((failed + bad))
  grep -E '^FAIL ' "$out"
  if [ -n "$broken" ]; then
    echo "---- godot $label: $broken; its output:"
    tail -n 40 "$out"
  fi
  printf '%-12s %-40s %4d passed %3d failed\n' "$tier" "$label" "$ok" "$bad"
}

# run_group LABEL SOCKET [VAR=value...] -- [engine arguments...]
run_group() {
  local label=$1 socket=$2
  shift 2
  local vars=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    vars+=("$1")
    shift
  done
  [ "${1:-}" = "--" ] && shift
  local out="$work/$label.out"
  env -u VANTREL_APP_ID -u ZEQ_APP_ID -u VANTREL_DESKTOP_PATH \
    LANG=en XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    VANTREL_DESKTOP_PIPE_ENDPOINT="$socket" "${vars[@]}" \
    timeout 180 "$engine" --path "$project" -s res://runner.gd --group "$label" "$@" >"$out" 2>&1
  count_group "$label" "$out" $? "SCRIPT ERROR" "the test scripts hit a script error"
}

dead="$work/nobody-serves-this.sock"

# One simulator with default settings serves every group that needs no script.
if start_sim default; then
  default=$SIM_SOCKET
  run_group basic "$default"
  run_group lifecycle "$default"
  run_group outbox "$default"
  run_group normalise "$dead" -- --endpoint "$default"
  run_group appid-command-line "$default" -- --expect-app-id 31 --zeq-app-id 31
  run_group appid-skips-invalid "$default" -- --expect-app-id 12 --zeq-app-id abc --zeq-app-id=12
  run_group appid-legacy "$default" -- --expect-app-id 9 --drovo-app-id 9
  run_group appid-legacy-joined "$default" -- --expect-app-id 0 --drovo-app-id=9
  run_group appid-option-last "$default" -- --expect-app-id 0 --zeq-app-id
  run_group appid-bounds "$default" -- --expect-app-id 42 \
    --zeq-app-id 0 --zeq-app-id 4294967296 --zeq-app-id "42 " --zeq-app-id "   42"
  run_group appid-configured "$default" -- --expect-app-id 77 --configured-app-id 77 --zeq-app-id 5
  run_group appid-environment "$default" VANTREL_APP_ID=x ZEQ_APP_ID=8 -- --expect-app-id 8
  run_group appid-environment-order "$default" VANTREL_APP_ID=22 ZEQ_APP_ID=23 -- --expect-app-id 22
  run_group appid-command-line-first "$default" VANTREL_APP_ID=22 -- --expect-app-id 21 --zeq-app-id=21
  stop_sim
else
  failed=$((failed + 1))
fi

# scripted GROUP [simulator options...]
scripted() {
  local group=$1
  shift
  if start_sim "$group" "$@"; then
    run_group "$group" "$SIM_SOCKET"
    stop_sim
  else
    failed=$((failed + 1))
  fi
}

scripted nocap --capabilities user_context
scripted protocol --protocol-version 2
scripted reconnect \
  --directive "on connection 1 after 300 ms detached sim-maintenance" \
  --directive "on connection 2 after 300 ms close"
scripted antiaddiction \
  --directive "after 100 ms anti-addiction '{\"restricted\":true,\"minutesLeft\":30}' ''" \
  --directive "after 200 ms anti-addiction 'not json' '[1,2]'" \
  --directive "after 300 ms anti-addiction '7' '{\"kind\":\"notice\"}'"
scripted notify \
  --directive "after 100 ms unsolicited-result" \
  --directive "after 200 ms unsolicited-result feedfacefeedfacefeedfacefeedface"
scripted bound --directive "after 600 commands close"

# run_part LABEL SCRIPT: a part that runs its own processes (relay, bridge,
# several engines at once) and closes with "godot-LABEL: N passed, M
# failed"; its counts join ours.
run_part() {
  local label=$1 script=$2 summary
  "$here/$script" "$addon" "$(dirname "$sim")" >"$work/$label.out" 2>&1
  grep -v -E "^godot-$label: [0-9]+ passed" "$work/$label.out"
  summary=$(grep -E "^godot-$label: [0-9]+ passed, [0-9]+ failed" "$work/$label.out" | tail -n 1)
  if [ -n "$summary" ]; then
    passed=$((passed + $(echo "$summary" | sed -n 's/.*: \([0-9]*\) passed.*/\1/p')))
    failed=$((failed + $(echo "$summary" | sed -n 's/.*, \([0-9]*\) failed.*/\1/p')))
  else
    echo "---- the $label part ended without its summary"
    failed=$((failed + 1))
  fi
}

# ZEQMultiplayerTransport and ZEQMultiplayerPeer in hosted and test-context rooms.
run_part multiplayer run-multiplayer-tests.sh
# The lobby game, ten matches per scenario.
run_part lobby run-lobby-tests.sh
# The desktop engine (godot3 on a virtual display) with the X11.64 library,
# three players in one room.
run_part desktop run-desktop-tests.sh

# --- the editor plugin and the Zeq autoload ----------------------------------
# These run projects of their own (editor/, autoload/) with the addon copied
# in, not the runner.

# run_project LABEL PROJECT_DIR SOCKET [engine arguments...]: counts the
# project's "group LABEL: N passed, M failed" line; any error the engine
# prints counts as one more failure.
run_project() {
  local label=$1 dir=$2 socket=$3
  shift 3
  local out="$work/$label.out"
  local name
  name=$(sed -n 's/^config\/name="\(.*\)"$/\1/p' "$dir/project.godot")
  mkdir -p "$work/data/godot/app_userdata/$name"
  env -u VANTREL_APP_ID -u ZEQ_APP_ID -u VANTREL_DESKTOP_PATH \
    LANG=en XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
    VANTREL_DESKTOP_PIPE_ENDPOINT="$socket" \
    timeout 180 "$engine" --path "$dir" "$@" >"$out" 2>&1
  count_group "$label" "$out" $? "^(SCRIPT )?ERROR" "the engine reported errors"
}

# copy_project NAME: $work/NAME, a copy of tests/godot/NAME with the addon.
copy_project() {
  rm -rf "${work:?}/$1"
  cp -R "$here/$1" "$work/$1"
  mkdir -p "$work/$1/addons"
  cp -R "$addon" "$work/$1/addons/zeq"
}

# The headless editor (Debian's godot3-server carries the editor) switches
# the plugin on and off through EditorInterface, as the Plugins tab does.
copy_project editor
run_project editor-plugin "$work/editor" "$dead" -e

# A game with nothing but the autoload and zeq/* settings attaches, follows a
# detach and passes on every signal; with zeq/attach_on_start false it waits
# for the game's attach(). The simulator takes only zeq/app_id (77).
copy_project autoload
if start_sim autoload --app-id 77 --nickname "Autoload Player" \
  --directive "on connection 1 after 100 ms anti-addiction '{\"restricted\":true}' ''" \
  --directive "on connection 1 after 200 ms unsolicited-result" \
  --directive "on connection 1 after 400 ms detached sim-maintenance"; then
  run_project autoload-attach-on-start "$work/autoload" "$SIM_SOCKET" --zeq-check attach-on-start
  stop_sim
else
  failed=$((failed + 1))
fi
# override.cfg beside project.godot overrides the project's settings.
printf '[zeq]\n\nattach_on_start=false\n' >"$work/autoload/override.cfg"
if start_sim autoload-manual --app-id 77; then
  run_project autoload-manual "$work/autoload" "$SIM_SOCKET" --zeq-check manual
  stop_sim
else
  failed=$((failed + 1))
fi

echo "$tier: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
