#!/usr/bin/env bash
# Runs the unit tests under the sanitizers, each in a tree of its own:
#   address   - every test binary under AddressSanitizer + UndefinedBehaviorSanitizer
#   thread    - the binaries that run worker threads, under ThreadSanitizer
# Prints one line per binary and "<tier>: N passed, M failed" per tier; exits
# non-zero when a test fails or a sanitizer reports anything.
#   usage: run-sanitize.sh [BUILD_DIR [JOBS]]
# ZEQ_SANITIZE_TIERS="address" (or "thread") runs one tier only.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build}
jobs=${2:-2}
mkdir -p "$build"
build=$(cd "$build" && pwd)
supp="$here/sanitize"

"$here/fetch-godot-headers.sh" "$build/cache" || exit 1
headers="$build/cache/godot-headers/include"

# The ThreadSanitizer tier: every binary whose code under test runs threads
# (session workers, connect workers, cancel/close races, transports, the
# relay and simulator processes).
thread_tests=(
  desktop_session_client_test
  desktop_end_to_end_test
  desktop_sim_test
  posix_desktop_test
  adapter_desktop_client_core_test
  network_transport_test
  multiplayer_session_test
  hostbridge_test
  hostbridge_end_to_end_test
  relay_process_test
  stress_desktop_session_test
  stress_multiplayer_session_test
)

# configure_and_build DIR FLAGS [TARGET...]: no target builds everything.
configure_and_build() {
  local dir=$1 flags=$2 log="$1.log"
  shift 2
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  echo "sanitize: building $(basename "$dir") ($flags)"
  if ! { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
           -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
           -DZEQ_GODOT_HEADERS="$headers" &&
         cmake --build "$dir" -j"$jobs" "${targets[@]}"; } >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "sanitize: build of $dir failed (log: $log)"
    return 1
  fi
}

# Sanitizer options; each binary adds log_path so that a report of any of
# its processes (the simulators and the relay it starts are instrumented
# too) lands in a file of its own, whatever happens to their stderr.
asan_base="detect_leaks=1:halt_on_error=1"
ubsan_base="print_stacktrace=1:halt_on_error=1"
tsan_base="halt_on_error=1:second_deadlock_stack=1"
if [ -s "$supp/tsan.supp" ]; then
  tsan_base="$tsan_base:suppressions=$supp/tsan.supp"
fi

# run_tier TIER TEST_DIR NAME...: like run-unit-tests.sh, but a binary also
# fails when it or a child process left a sanitizer report.
run_tier() {
  local tier=$1 dir=$2 passed=0 failed=0 bad_bins=0
  shift 2
  local reports="$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local name log rc ok bad found
  for name in "$@"; do
    log="$dir/$name.$tier.log"
    if [ ! -x "$dir/$name" ]; then
      echo "---- $tier $name: not built"
      failed=$((failed + 1)); bad_bins=$((bad_bins + 1))
      continue
    fi
    ASAN_OPTIONS="$asan_base:log_path=$reports/$name" \
    UBSAN_OPTIONS="$ubsan_base:log_path=$reports/$name" \
    TSAN_OPTIONS="$tsan_base:log_path=$reports/$name" \
      "$dir/$name" --gtest_brief=1 >"$log" 2>&1
    rc=$?
    ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log" | tail -n 1)
    bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*, listed below:.*/\1/p' "$log" | tail -n 1)
    ok=${ok:-0}; bad=${bad:-0}
    found=$(ls "$reports" | grep -c "^$name\." || true)
    if [ "$found" -gt 0 ] && [ "$rc" -eq 0 ]; then rc=99; fi
    if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
    passed=$((passed + ok)); failed=$((failed + bad))
    if [ "$rc" -ne 0 ]; then
      bad_bins=$((bad_bins + 1))
      echo "---- $tier $name failed (exit $rc); its output:"
      grep -v '^\[       OK \]' "$log" | tail -n 60
      for report in "$reports/$name".*; do
        [ -f "$report" ] || continue
        echo "---- $tier $name: sanitizer report $report"
        head -n 80 "$report"
      done
    fi
    printf '%-12s %-40s %4d passed %3d failed\n' "$tier" "$name" "$ok" "$bad"
  done
  echo "$tier: $passed passed, $failed failed"
  [ "$bad_bins" -eq 0 ] && [ "$failed" -eq 0 ]
}

status=0
start=$SECONDS

tiers=" ${ZEQ_SANITIZE_TIERS:-address thread} "

asan_dir="$build/sanitize-address"
if [[ $tiers != *" address "* ]]; then
  :
elif configure_and_build "$asan_dir" "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"; then
  mapfile -t all_tests < <(grep -v '^$' "$asan_dir/tests/tests.txt")
  run_tier address "$asan_dir/tests" "${all_tests[@]}" || status=1
else
  status=1
fi

tsan_dir="$build/sanitize-thread"
# Debian's libprotobuf is not instrumented, and protobuf's headers give
# MapFieldBase two extra members when they see __SANITIZE_THREAD__: our
# inline protobuf code then disagrees with the library on the layout and
# crashes. Hiding the macro keeps the layouts the same; _GLIBCXX_TSAN keeps
# libstdc++'s own TSan-aware code paths that the macro would have enabled.
tsan_flags="-fsanitize=thread -fno-omit-frame-pointer -U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1"
if [[ $tiers != *" thread "* ]]; then
  :
elif configure_and_build "$tsan_dir" "$tsan_flags" "${thread_tests[@]}"; then
  run_tier thread "$tsan_dir/tests" "${thread_tests[@]}" || status=1
else
  status=1
fi

echo "sanitize: $((SECONDS - start)) s, $([ $status -eq 0 ] && echo clean || echo FAILED)"
exit $status
