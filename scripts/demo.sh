#!/usr/bin/env bash
# The demo: builds what is missing, starts the desktop simulator, runs the
# headless demo game (demo/) in godot3-server against it and prints a
# summary. Everything it starts is stopped again.
#   usage: demo.sh [BUILD_DIR]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build}
mkdir -p "$build"
build=$(cd "$build" && pwd)
addon="$build/addon/addons/zeq"
sim="$build/linux/bin/zeq-desktop-sim"
engine=${GODOT_SERVER:-godot3-server}

if [ ! -f "$addon/zeq.gdnlib" ] || [ ! -x "$sim" ]; then
  echo "demo: building first (make)"
  make -C "$root" all BUILD="$build"
fi
command -v "$engine" >/dev/null || { echo "demo: $engine is not installed" >&2; exit 1; }

# A private scratch folder: the simulator serves its socket only in a folder
# that is its user's alone.
work=$(mktemp -d "${TMPDIR:-/tmp}/zeq-demo.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cp -R "$root/demo" "$work/game"
mkdir -p "$work/game/addons" "$work/data/godot/app_userdata/zeq-demo"
cp -R "$addon" "$work/game/addons/zeq"

socket="$work/desktop.sock"
echo "== starting the desktop simulator"
# After the game's fifth command the desktop reports a play-time restriction.
VANTREL_DESKTOP_PIPE_ENDPOINT="$socket" "$sim" --nickname "Demo Player" --display-tag "DemoPlayer#0042" \
  --directive "after 5 commands anti-addiction '{\"restricted\":true,\"remainingMinutes\":45}' '{\"type\":\"playtime-warning\"}'" \
  2>"$work/desktop.log" &
sim_pid=$!
deadline=$((SECONDS + 10))
while [ ! -S "$socket" ]; do
  if ! kill -0 "$sim_pid" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
    echo "demo: the desktop simulator did not start:" >&2
    cat "$work/desktop.log" >&2
    exit 1
  fi
  sleep 0.05
done

echo "== running the demo game (godot3-server, headless, app id 4242 on its command line)"
status=0
env -u VANTREL_APP_ID -u ZEQ_APP_ID LANG=en \
  XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" \
  VANTREL_DESKTOP_PIPE_ENDPOINT="$socket" \
  timeout 90 "$engine" --path "$work/game" --zeq-app-id 4242 >"$work/game.log" 2>&1 || status=$?
grep -v -e '^Godot Engine v' -e '^ *$' "$work/game.log" || true

echo
echo "== what the desktop simulator saw"
sed 's/^zeq-desktop-sim: /  /' "$work/desktop.log"

if [ "$status" -ne 0 ]; then
  echo "demo: the game exited with status $status" >&2
  exit "$status"
fi
echo "demo: done"
