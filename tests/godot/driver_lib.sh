# What the engine test drivers that run their own processes share; sourced,
# not run. The sourcing script sets `pids` (processes to stop at exit) and
# `work` (its scratch folder) and may define `driver_cleanup_extra`.

# driver_cleanup LABEL: stops every process of `pids` and removes `work`
# (kept with KEEP_GODOT_TEST_OUTPUT=1).
driver_cleanup() {
  local pid
  if declare -F driver_cleanup_extra >/dev/null; then
    driver_cleanup_extra
  fi
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ -n "${KEEP_GODOT_TEST_OUTPUT:-}" ]; then
    echo "godot-$1: outputs kept in $work" >&2
  else
    rm -rf "$work"
  fi
}

# wait_line FILE TEXT PID: until FILE holds TEXT (10 s, or the process ends).
wait_line() {
  local deadline=$((SECONDS + 10))
  until grep -q "$2" "$1" 2>/dev/null; do
    if ! kill -0 "$3" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then
      echo "---- no '$2' from $1:"
      cat "$1"
      return 1
    fi
    sleep 0.05
  done
}

# engine_result GROUP OUT RC ERRORS: reads the "group GROUP: N passed, M
# failed" line of one engine's output OUT (exit code RC); an output without
# it, or with a line matching the pattern ERRORS, counts one more failure.
# Prints the FAIL lines (and the output's tail when the engine broke) and
# sets `ok` and `bad`.
engine_result() {
  local group=$1 out=$2 rc=$3 errors=$4 summary broken=""
  summary=$(grep -E "^group $group: [0-9]+ passed, [0-9]+ failed" "$out" | tail -n 1)
  ok=$(echo "$summary" | sed -n 's/.*: \([0-9]*\) passed, \([0-9]*\) failed.*/\1/p')
  bad=$(echo "$summary" | sed -n 's/.*: \([0-9]*\) passed, \([0-9]*\) failed.*/\2/p')
  ok=${ok:-0}
  bad=${bad:-0}
  if [ -z "$summary" ]; then
    broken="the engine exited with $rc before the group finished"
  elif grep -qE "$errors" "$out"; then
    broken="the engine reported errors"
  elif [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then
    broken="the engine exited with $rc"
  fi
  [ -n "$broken" ] && bad=$((bad + 1))
  grep -E '^FAIL ' "$out"
  if [ -n "$broken" ]; then
    echo "---- godot $group: $broken; its output:"
    tail -n 40 "$out"
  fi
}
