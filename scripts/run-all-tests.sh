#!/usr/bin/env bash
# Runs every test tier and closes with one line of totals.
#   usage: run-all-tests.sh BUILD_DIR
set -uo pipefail
build=${1:?usage: run-all-tests.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)

status=0
summaries=()
run_tier() {
  local out
  out=$(mktemp)
  "$@" | tee "$out"
  local rc=${PIPESTATUS[0]}
  summaries+=("$(tail -n 1 "$out")")
  rm -f "$out"
  [ "$rc" -eq 0 ] || status=1
}

run_tier "$here/format.sh" --check
run_tier "$here/run-unit-tests.sh" linux "$build/linux/tests"
run_tier "$here/run-unit-tests.sh" win64 "$build/win64/tests" wine
run_tier /usr/bin/python3 "$here/../tests/deploy/check_deploy.py" "$build/linux/bin/zeq-relay" "$here/../deploy"
run_tier "$here/check-windows-dll.sh" "$build/addon/addons/zeq/bin/win64/zeq_godot3.dll=godot_gdnative_init,godot_gdnative_terminate,godot_nativescript_init" \
  "$build/addon4/addons/zeq/bin/windows/zeq_godot4.dll=zeq_extension_init"
# Every Godot 3 group on Debian 12's engine (3.2.3) and on 3.6.2 from the
# engine root (scripts/fetch-engines.sh).
engines="$build/cache/engines/bin"
GODOT_TIER=godot-3.2 run_tier "$here/../tests/godot/run-godot-tests.sh" "$build/addon/addons/zeq" "$build/linux/bin/zeq-desktop-sim"
GODOT_TIER=godot-3.6 GODOT_SERVER="$engines/godot3-3.6" GODOT_DESKTOP="$engines/godot3-3.6-desktop" \
  run_tier "$here/../tests/godot/run-godot-tests.sh" "$build/addon/addons/zeq" "$build/linux/bin/zeq-desktop-sim"
run_tier "$here/../tests/godot4/run-godot4-tests.sh" "$build/addon4/addons/zeq" "$build/linux/bin/zeq-desktop-sim"

passed=0
failed=0
echo
echo "== test tiers =="
for s in "${summaries[@]}"; do
  echo "  $s"
  p=$(echo "$s" | sed -n 's/.*: \([0-9]*\) passed, \([0-9]*\) failed.*/\1/p')
  f=$(echo "$s" | sed -n 's/.*: \([0-9]*\) passed, \([0-9]*\) failed.*/\2/p')
  if [ -z "$p" ]; then status=1; continue; fi
  passed=$((passed + p))
  failed=$((failed + f))
done
[ "$failed" -eq 0 ] || status=1
echo "total: $passed passed, $failed failed"
exit $status
