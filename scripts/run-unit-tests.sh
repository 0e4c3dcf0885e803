#!/usr/bin/env bash
# Runs every GoogleTest binary of one build tier and prints
#   "<tier>: N passed, M failed"
# as its last line. Exit status 0 only when every test of every binary passed.
#   usage: run-unit-tests.sh TIER TEST_DIR [wine]
set -uo pipefail

tier=${1:?usage: run-unit-tests.sh TIER TEST_DIR [wine]}
dir=${2:?usage: run-unit-tests.sh TIER TEST_DIR [wine]}
runner=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

if [ "$runner" = wine ]; then
  export ZEQ_BUILD_DIR=$(cd "$dir/../.." && pwd)
  # shellcheck source=wine-env.sh
  . "$here/wine-env.sh"
  zeq_wine_ready || { echo "$tier: could not create the wine prefix"; exit 1; }
fi

list="$dir/tests.txt"
if [ ! -s "$list" ]; then
  echo "$tier: no test list at $list"
  exit 1
fi

passed=0
failed=0
broken=()
while read -r name; do
  [ -n "$name" ] || continue
  exe="$dir/$name"
  [ "$runner" = wine ] && exe="$exe.exe"
  log="$dir/$name.log"
  if [ "$runner" = wine ]; then
    wine "$exe" --gtest_brief=1 >"$log" 2>&1
  else
    "$exe" --gtest_brief=1 >"$log" 2>&1
  fi
  rc=$?
  ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -n 1)
  bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*, listed below:.*/\1/p' "$log" | tail -n 1)
  ok=${ok:-0}
  bad=${bad:-0}
  if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then
    bad=1  # crashed or never reached its summary
  fi
  passed=$((passed + ok))
  failed=$((failed + bad))
  if [ "$rc" -ne 0 ]; then
    broken+=("$name")
    echo "---- $tier $name failed (exit $rc); its output:"
    grep -v '^\[       OK \]' "$log" | tail -n 60
  fi
  printf '%-12s %-40s %4d passed %3d failed\n' "$tier" "$name" "$ok" "$bad"
done <"$list"

echo "$tier: $passed passed, $failed failed"
[ ${#broken[@]} -eq 0 ] && [ "$failed" -eq 0 ]
