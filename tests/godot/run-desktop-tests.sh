#!/usr/bin/env bash
# The desktop engine group: three players of a small game (tests/godot/desktop)
# in Debian's desktop engine (godot3), on a virtual display (xvfb-run) with
# Mesa's software renderer. The copy of the addon keeps only the .gdnlib's
# X11.64 entry for Linux, so the players run on the library the desktop
# engine picks. Each attaches to the desktop simulator and all three join one
# room of zeq-hostbridge-sim through the real zeq-relay. The last line is
#   godot-desktop: N passed, M failed
#   usage: run-desktop-tests.sh ADDON_DIR BIN_DIR
# KEEP_GODOT_TEST_OUTPUT=1 keeps the outputs.
set -uo pipefail

addon=${1:?usage: run-desktop-tests.sh ADDON_DIR BIN_DIR}
bin=${2:?usage: run-desktop-tests.sh ADDON_DIR BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/driver_lib.sh"
engine=${GODOT_DESKTOP:-godot3}
players=(p1 p2 p3)

fail_setup() {
  echo "godot-desktop: $*"
  echo "godot-desktop: 0 passed, 1 failed"
  exit 1
}
command -v "$engine" >/dev/null || fail_setup "$engine is not installed"
[ -f "$addon/ZEQMultiplayerPeer.gdns" ] || fail_setup "no multiplayer addon at $addon"
for program in "$bin/zeq-desktop-sim" "$bin/zeq-relay" "$bin/zeq-hostbridge-sim"; do
  [ -x "$program" ] || fail_setup "no $program"
done
# The players share one virtual display, as windows share a desktop.
if [ -z "${ZEQ_DESKTOP_TESTS_DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || fail_setup "xvfb-run is not installed"
  addon=$(cd "$addon" && pwd)
  bin=$(cd "$bin" && pwd)
  ZEQ_DESKTOP_TESTS_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$addon" "$bin"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zeq-godot-desktop.XXXXXX")
chmod 700 "$work"
pids=()
trap 'driver_cleanup desktop' EXIT

project="$work/project"
cp -R "$here/desktop" "$project"
mkdir -p "$project/addons"
cp -R "$addon" "$project/addons/zeq"
# Only the desktop engine's entry can load the library on Linux here.
sed -i '/^Server\.64=/d' "$project/addons/zeq/zeq.gdnlib"
grep -q '^X11\.64="res://addons/zeq/bin/x11/libzeq_godot3.so"' "$project/addons/zeq/zeq.gdnlib" ||
  fail_setup "the addon's zeq.gdnlib has no X11.64 entry"

socket="$work/desktop.sock"
VANTREL_DESKTOP_PIPE_ENDPOINT="$socket" "$bin/zeq-desktop-sim" --app-id 4343 2>"$work/desktop.log" &
pids+=($!)
deadline=$((SECONDS + 10))
until [ -S "$socket" ]; do
  { kill -0 "${pids[-1]}" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; } || fail_setup "the desktop simulator did not start"
  sleep 0.05
done

relay_secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
bridge_secret=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
ZEQ_RELAY_SECRET="$relay_secret" "$bin/zeq-relay" --tcp-port 0 --udp-port 0 --drain-seconds 0 \
  >"$work/relay.out" 2>"$work/relay.log" &
pids+=($!)
wait_line "$work/relay.out" "zeq-relay: listening" "${pids[-1]}" || fail_setup "the relay did not start"
listening=$(grep "zeq-relay: listening" "$work/relay.out")
tcp_port=$(echo "$listening" | sed -n 's/.*tcp=[^ ]*:\([0-9]*\).*/\1/p')
udp_port=$(echo "$listening" | sed -n 's/.*udp=[^ ]*:\([0-9]*\).*/\1/p')

room="desktop:"
for name in "${players[@]}"; do room+="$name=t-desktop-$name,"; done
ZEQ_HOSTBRIDGE_SECRET="$bridge_secret" ZEQ_RELAY_SECRET="$relay_secret" "$bin/zeq-hostbridge-sim" \
  --bootstrap "$work/bootstrap" --room "${room%,}" \
  --relay-host 127.0.0.1 --relay-tcp-port "$tcp_port" --relay-udp-port "$udp_port" \
  </dev/null 2>"$work/bridge.log" &
pids+=($!)
wait_line "$work/bridge.log" "serving" "${pids[-1]}" || fail_setup "the session bridge simulator did not start"

declare -A player_pid
for name in "${players[@]}"; do
  home="$work/home-$name"
  mkdir -p "$home/data/godot/app_userdata/zeq-desktop-engine-test" "$home/config"
  env -u VANTREL_APP_ID -u ZEQ_APP_ID LANG=en XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/config" VANTREL_DESKTOP_PIPE_ENDPOINT="$socket" \
    ZEQ_TEST_TICKET="t-desktop-$name" ZEQ_TEST_BOOTSTRAP="$work/bootstrap" ZEQ_TEST_SECRET="$bridge_secret" \
    timeout 120 "$engine" --path "$project" --audio-driver Dummy --zeq-app-id 4343 \
    --player "$name" --players "${#players[@]}" >"$work/$name.out" 2>&1 &
  player_pid[$name]=$!
done

passed=0
failed=0
for name in "${players[@]}"; do
  wait "${player_pid[$name]}"
  rc=$?
  engine_result "desktop-$name" "$work/$name.out" "$rc" "SCRIPT ERROR|Can't open dynamic library|GDNative"
  passed=$((passed + ok))
  failed=$((failed + bad))
  printf '%-12s %-40s %4d passed %3d failed\n' "${GODOT_TIER:-godot}" "desktop-$name ($engine, X11.64)" "$ok" "$bad"
done
if [ "$failed" -ne 0 ]; then
  echo "---- bridge.log:"
  tail -n 30 "$work/bridge.log"
fi
echo "godot-desktop: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
