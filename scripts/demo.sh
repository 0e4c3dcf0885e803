#!/usr/bin/env bash
# The demo: builds what is missing, starts the desktop simulator, the relay
# (zeq-relay) and the hosted session bridge simulator (zeq-hostbridge-sim),
# then runs three players of the demo game (demo/) in the desktop engine
# (godot3), each in a window of its own: on the desktop when there is a
# display, on a virtual one (xvfb-run) when there is none. Each attaches to
# the desktop; together they join one hosted room ("arena") through
# ZEQMultiplayerPeer and the engine's rpc API, exchange chat lines, direct
# lines, the positions of their avatars and a 1 MiB blob, and one of them
# leaves. With a second launch ticket each they also join a second room
# ("side") through the raw ZEQMultiplayerTransport for a short exchange of
# their own. At the end every player saves a screenshot to BUILD_DIR/demo/
# (NAME.png) and the demo checks them: each shows every avatar in its colour
# where its bot stopped, and the player that left is drawn no more; the three
# side by side become BUILD_DIR/demo/arena.png. Prints what every player saw
# and exits non-zero when something did not happen. Everything it starts is
# stopped again.
#   usage: demo.sh [BUILD_DIR]
#   ZEQ_DEMO_ADDON_DIR and ZEQ_DEMO_BIN_DIR take the addon and the tools from
#   elsewhere (default BUILD_DIR/demo-addon/addons/zeq and BUILD_DIR/linux/bin).
#   ZEQ_GODOT=3.6 plays it on Godot 3.6.2 (scripts/fetch-engines.sh).
#   ZEQ_DEMO_VIRTUAL_DISPLAY=1 uses a virtual display even when there is a
#   real one; ZEQ_DEMO_README_PICTURE=1 also copies arena.png to
#   docs/demo-arena.png, the README's picture.
#   ZEQ_GODOT=4 plays the Godot 4 port of the game (demo4/) with the Godot 4
#   addon (default BUILD_DIR/addon4/addons/zeq) in Godot 4 (GODOT4, default
#   the engine under BUILD_DIR/cache/engines/bin), drawn with its OpenGL 3
#   renderer.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
# ZEQ_GODOT picks the engine: 3 or 3.2 (Debian 12's Godot 3.2.3, the
# default), 3.6 (Godot 3.6.2 from the engine root) or 4 (Godot 4 from the
# engine root, with the Godot 4 edition and the demo's Godot 4 port, demo4/).
edition=${ZEQ_GODOT:-3}
# The headless engine checks the screenshots and puts them together.
tool_engine=${GODOT_SERVER:-godot3-server}
case "$edition" in
  3 | 3.2 | 3.6)
    addon=${ZEQ_DEMO_ADDON_DIR:-$build/demo-addon/addons/zeq}
    game_source="$root/demo"
    engine=${GODOT_DESKTOP:-godot3}
    engine_args=(--audio-driver Dummy)
    addon_files=(zeq.gdnlib ZEQMultiplayerTransport.gdns ZEQMultiplayerPeer.gdns)
    if [ "$edition" = 3.6 ]; then
      "$here/fetch-engines.sh" "$build/cache"
      engine="$build/cache/engines/bin/godot3-3.6-desktop"
      tool_engine="$build/cache/engines/bin/godot3-3.6"
    fi
    ;;
  4)
    addon=${ZEQ_DEMO_ADDON_DIR:-$build/addon4/addons/zeq}
    game_source="$root/demo4"
    engine=${GODOT4:-$build/cache/engines/bin/godot4}
    command -v "$engine" >/dev/null || engine=godot4
    engine_args=(--rendering-driver opengl3 --audio-driver Dummy)
    addon_files=(zeq.gdextension) ;;
  *) echo "demo: ZEQ_GODOT is 3, 3.2, 3.6 or 4, not $edition" >&2; exit 1 ;;
esac
bin=${ZEQ_DEMO_BIN_DIR:-$build/linux/bin}
sim="$bin/zeq-desktop-sim"
relay="$bin/zeq-relay"
bridge="$bin/zeq-hostbridge-sim"
out="$build/demo"
# Each player's game ends on its own well before this; it only stops a hang.
game_timeout=50

complete() {
  local file
  for file in "${addon_files[@]}"; do
    [ -f "$addon/$file" ] || return 1
  done
  [ -x "$sim" ] && [ -x "$relay" ] && [ -x "$bridge" ]
}
if ! complete; then
  target=demo-build
  [ "$edition" = 4 ] && target=addon4
  echo "demo: building first (make $target)"
  make -C "$root" "$target" BUILD="$build"
  complete || { echo "demo: the addon ($addon) or the tools ($bin) are still missing" >&2; exit 1; }
fi
for program in "$engine" "$tool_engine"; do
  command -v "$program" >/dev/null || { echo "demo: $program is not installed" >&2; exit 1; }
done

# Without a display the whole demo runs again on a virtual one; the three
# windows share it as they would share a desktop.
if [ -z "${ZEQ_DEMO_ON_VIRTUAL_DISPLAY:-}" ] && { [ -z "${DISPLAY:-}" ] || [ -n "${ZEQ_DEMO_VIRTUAL_DISPLAY:-}" ]; }; then
  command -v xvfb-run >/dev/null || { echo "demo: no display and xvfb-run is not installed" >&2; exit 1; }
  echo "demo: no display here; the players' windows go to a virtual one (xvfb-run)"
  ZEQ_DEMO_ON_VIRTUAL_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$0" "$build"
fi

# A private scratch folder: the simulators serve their sockets only in a
# folder that is their user's alone.
work=$(mktemp -d "${TMPDIR:-/tmp}/zeq-demo.XXXXXX")
chmod 700 "$work"
pids=()                 # the services
declare -A player_pid   # the players' games, by name, until they are reaped
cleanup() {
  local pid
  for pid in "${player_pid[@]}" "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${player_pid[@]}" "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to 10 s until `check` holds, while process `pid` lives.
wait_for() {
  local what=$1 pid=$2 log=$3 check=$4
  local deadline=$((SECONDS + 10))
  until eval "$check"; do
    if ! kill -0 "$pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "demo: the $what did not start:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.05
  done
}

# Fresh secrets and tickets for every run; they reach the programs only
# through their environment.
random_text() { od -An -N24 -tx1 /dev/urandom | tr -d ' \n'; }
relay_secret=$(random_text)
bridge_secret=$(random_text)
players=(alice bob carol)
declare -A ticket raw_ticket  # a player is in one room per ticket
for name in "${players[@]}"; do
  ticket[$name]=$(random_text)
  raw_ticket[$name]=$(random_text)
done

cp -R "$game_source" "$work/game"
mkdir -p "$out"
rm -f "$out"/*.png
mkdir -p "$work/game/addons"
cp -R "$addon" "$work/game/addons/zeq"
if [ "$edition" = 4 ]; then
  # A project never opened in the editor loads its extensions only once an
  # import has listed them.
  mkdir -p "$work/import/data" "$work/import/config"
  XDG_DATA_HOME="$work/import/data" XDG_CONFIG_HOME="$work/import/config" XDG_CACHE_HOME="$work/import/config" \
    LANG=en "$engine" --headless --path "$work/game" --import >"$work/import.log" 2>&1 || true
  grep -q zeq.gdextension "$work/game/.godot/extension_list.cfg" 2>/dev/null ||
    { cat "$work/import.log" >&2; echo "demo: the engine did not list the addon's extension" >&2; exit 1; }
fi

socket="$work/desktop.sock"
echo "== starting the desktop simulator"
# After each game's fifth command the desktop reports a play-time restriction.
VANTREL_DESKTOP_PIPE_ENDPOINT="$socket" "$sim" --nickname "Demo Player" --display-tag "DemoPlayer#0042" \
  --directive "after 5 commands anti-addiction '{\"restricted\":true,\"remainingMinutes\":45}' '{\"type\":\"playtime-warning\"}'" \
  2>"$work/desktop.log" &
pids+=($!)
wait_for "desktop simulator" "$!" "$work/desktop.log" '[ -S "$socket" ]'

echo "== starting the relay (zeq-relay, any free ports)"
ZEQ_RELAY_SECRET="$relay_secret" "$relay" --tcp-port 0 --udp-port 0 --drain-seconds 0 >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
wait_for "relay" "$!" "$work/relay.log" 'grep -q "^zeq-relay: listening " "$work/relay.out"'
listening=$(grep -m1 '^zeq-relay: listening ' "$work/relay.out")
relay_host=$(sed -n 's/.* tcp=\(.*\):[0-9]* udp=.*/\1/p' <<<"$listening")
relay_tcp=$(sed -n 's/.* tcp=.*:\([0-9]*\) udp=.*/\1/p' <<<"$listening")
relay_udp=$(sed -n 's/.* udp=.*:\([0-9]*\)$/\1/p' <<<"$listening")
echo "   $listening"

echo "== starting the session bridge simulator (zeq-hostbridge-sim, rooms \"arena\" and \"side\": ${players[*]})"
room="arena:"
raw_room="side:"
for name in "${players[@]}"; do
  room+="$name=${ticket[$name]},"
  raw_room+="$name=${raw_ticket[$name]},"
done
bootstrap="$work/bridge"
ZEQ_HOSTBRIDGE_SECRET="$bridge_secret" ZEQ_RELAY_SECRET="$relay_secret" \
  "$bridge" --bootstrap "$bootstrap" --room "${room%,}" --room "${raw_room%,}" --relay-host "$relay_host" \
  --relay-tcp-port "$relay_tcp" --relay-udp-port "$relay_udp" </dev/null 2>"$work/bridge.log" &
pids+=($!)
wait_for "session bridge simulator" "$!" "$work/bridge.log" 'grep -q "^zeq-hostbridge-sim: serving " "$work/bridge.log"'

# One player: the ticket, the bootstrap pipe and its secret in the
# environment; the name, the role, the window's place and the screenshot's
# path on the command line.
window_x=0
start_player() {
  local name=$1
  shift
  local position="$window_x,40"
  window_x=$((window_x + 640))
  mkdir -p "$work/$name/data/godot/app_userdata/zeq-demo"
  (
    unset VANTREL_APP_ID ZEQ_APP_ID
    export LANG=en XDG_DATA_HOME="$work/$name/data" XDG_CONFIG_HOME="$work/$name/config" \
      XDG_CACHE_HOME="$work/$name/cache" VANTREL_DESKTOP_PIPE_ENDPOINT="$socket"
    export ZEQ_DEMO_LAUNCH_TICKET="${ticket[$name]}" ZEQ_DEMO_RAW_LAUNCH_TICKET="${raw_ticket[$name]}" \
      ZEQ_DEMO_BOOTSTRAP_ENDPOINT="$bootstrap" \
      ZEQ_DEMO_BOOTSTRAP_SECRET="$bridge_secret"
    exec timeout "$game_timeout" "$engine" --path "$work/game" "${engine_args[@]}" --position "$position" \
      --zeq-app-id 4242 --zeq-demo-player "$name" --zeq-demo-screenshot "$out/$name.png" "$@"
  ) >"$work/$name.log" 2>&1 &
  player_pid[$name]=$!
}

echo "== running three players ($engine on display $DISPLAY, app id 4242 on the command line)"
echo "   alice hosts both rooms (slot 1), bob also sends a 1 MiB blob, carol leaves at the end"
declare -A player_status
start_player alice
start_player bob --zeq-demo-blob
start_player carol --zeq-demo-leave
status=0
for name in "${players[@]}"; do
  player_status[$name]=0
  wait "${player_pid[$name]}" || player_status[$name]=$?
  unset "player_pid[$name]"
  [ "${player_status[$name]}" -eq 0 ] || status=1
done

for name in "${players[@]}"; do
  echo
  echo "== $name"
  # The engine's own chatter (no sound card, the C locale) is left out.
  grep -v -e '^Godot Engine v' -e '^ *$' -e '^OpenGL ES ' -e '^OpenGL API ' -e '^ALSA lib ' -e '^ *At: ' \
    -e 'audio_driver_alsa\|All audio drivers failed\|init_device: Condition\|locale' \
    "$work/$name.log" || true
  case "${player_status[$name]}" in
    0) ;;
    124) echo "demo: $name did not finish within $game_timeout s" >&2 ;;
    *) echo "demo: $name exited with status ${player_status[$name]}" >&2 ;;
  esac
done

echo
echo "== what the session bridge simulator saw"
sed 's/^zeq-hostbridge-sim: /  /' "$work/bridge.log"
carol_left=no
if grep -q "session arena/carol: closed; told the room that carol left" "$work/bridge.log"; then
  carol_left=yes
fi
echo
echo "== what the desktop simulator saw"
sed 's/^zeq-desktop-sim: /  /' "$work/desktop.log"
if [ "$status" -ne 0 ]; then
  echo
  echo "== what the relay saw"
  sed 's/^zeq-relay: /  /' "$work/relay.log"
fi

# The pictures: where every bot said it stopped, and who left.
echo
echo "== the pictures ($out)"
stops=()
for name in "${players[@]}"; do
  stop=$(sed -n "s/^ *$name: avatar #\([0-9a-f]\{6\}\) stops at \([0-9]*\),\([0-9]*\)$/\1,\2,\3/p" "$work/$name.log" | head -n1)
  [ -n "$stop" ] && stops+=(--player "$name,$stop")
done
pictures=no
if [ "${#stops[@]}" -eq $((2 * ${#players[@]})) ] &&
  (cd "$work" && LANG=en "$tool_engine" --no-window -s "$root/scripts/demo-pictures.gd" \
    --pictures "$out" "${stops[@]}" --left carol --compose "$out/arena.png") >"$work/pictures.log" 2>&1; then
  pictures=yes
fi
grep -e '^  ' -e '^pictures: ' "$work/pictures.log" 2>/dev/null || echo "  not every bot said where it stopped"

echo
echo "== in short"
matched=0
seen_by=()
raw_done=()
for name in "${players[@]}"; do
  joined=$(sed -n 's/^ *joined  *//p' "$work/$name.log" | head -n1)
  result=$(sed -n 's/^result: //p' "$work/$name.log" | head -n1)
  printf '  %-6s %-28s %s\n' "$name" "${joined:-did not join}" "${result:-no result (status ${player_status[$name]})}"
  if grep -q "^ *blob received .*hash matched" "$work/$name.log"; then matched=$((matched + 1)); fi
  if grep -Eq "^ *saw leave .*carol \(slot [0-9]+\)(,| \((network_)?peer_disconnected\))" "$work/$name.log"; then
    seen_by+=("$name")
  fi
  if grep -q "^ *raw positions .*all in order" "$work/$name.log" &&
    ! grep -q "^ *raw problem " "$work/$name.log"; then
    raw_done+=("$name")
  fi
done
echo "  blob   1 MiB from bob in one reliable rpc, SHA-256 matched at $matched of 2 receivers"
echo "  leave  carol's arena session closed at the bridge: $carol_left; network_peer_disconnected seen by ${seen_by[*]:-nobody}"
echo "  raw    side room (ZEQMultiplayerTransport, modes 2 and 1) complete and in order at ${raw_done[*]:-nobody}"
echo "  seen   every screenshot shows every avatar where its bot stopped, carol's no more after she left: $pictures"
if [ "$pictures" = yes ]; then
  echo "         $out/arena.png"
  if [ -n "${ZEQ_DEMO_README_PICTURE:-}" ]; then
    mkdir -p "$root/docs"
    cp "$out/arena.png" "$root/docs/demo-arena.png"
    echo "         copied to docs/demo-arena.png (the README's picture)"
  fi
fi
[ "$matched" -eq 2 ] && [ "$carol_left" = yes ] && [ "${#seen_by[@]}" -eq 2 ] && [ "${#raw_done[@]}" -eq 3 ] &&
  [ "$pictures" = yes ] || status=1
if [ "$status" -ne 0 ]; then
  echo "demo: FAILED" >&2
  exit 1
fi
echo "demo: done"
