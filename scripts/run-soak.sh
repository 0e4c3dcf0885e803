#!/usr/bin/env bash
# The soak run under AddressSanitizer + UndefinedBehaviorSanitizer. Builds
# <build>/soak with the sanitizers in everything it runs (zeq-soak, the
# library in it, zeq-relay, zeq-hostbridge-sim, zeq-desktop-sim), checks the
# soak's own delivery rules (soak_ledger_test), then runs zeq-soak for
# SOAK_SECONDS (default 600). Fails when the soak reports a failure or any of
# the four processes left a sanitizer report.
#   usage: run-soak.sh [BUILD_DIR]        (default: build)
#   SOAK_SECONDS=N   length of the run    SOAK_JOBS=N   build parallelism (default 2)
#   SOAK_NET=...     the simulated link of half of the players, as
#                    ZEQ_NETWORK_SIMULATION (default latency=40,jitter=15,loss=3,duplicate=1,reorder=2; "off")
#   SOAK_HEAP_PROFILE=1  where zeq-soak's heap is held (by allocation stack)
#                    at the start, middle and end samples, in its sanitizer log
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
dir="$build/soak"
jobs=${SOAK_JOBS:-2}
mkdir -p "$dir"

# The flags of the address tier of run-sanitize.sh.
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
log="$build/soak-build.log"
echo "soak: building $dir (AddressSanitizer + UndefinedBehaviorSanitizer)"
if ! { cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
         -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
         -DZEQ_BUILD_TESTS=OFF -DZEQ_BUILD_SOAK=ON &&
       cmake --build "$dir" -j"$jobs" --target zeq-soak soak_ledger_test; } >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "soak: build failed (log: $log)"
  exit 1
fi

# Every process writes its sanitizer reports to a file of its own here,
# whatever happens to its standard error. The sanitizer keeps freed blocks
# in a quarantine (to catch use after free) and frees none of them until it
# is full; until then a process's VmRSS rises with everything it frees, at
# several times the bytes freed for small blocks (headers, red zones). The
# bridge simulator frees about 0.5 MiB a minute, so a 4 MiB quarantine plus
# 64 KiB held by each of its threads took ten minutes to fill and looked
# exactly like a leak of 1 MiB a minute (its plain build stays flat). Here
# the quarantine is 1 MiB (and 16 KiB per thread), so every process fills it
# within the warm-up; use after free is still caught for the last MiB of
# freed blocks. Freed pages go back to the system every half second.
reports="$dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:quarantine_size_mb=1:thread_local_quarantine_size_kb=16:allocator_release_to_os_interval_ms=500:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"

status=0
if ! "$dir/soak/soak_ledger_test" --gtest_brief=1 >"$dir/soak_ledger_test.log" 2>&1; then
  cat "$dir/soak_ledger_test.log"
  echo "soak: soak_ledger_test failed"
  status=1
fi

if [ "$status" -eq 0 ]; then
  echo "soak: running zeq-soak for ${SOAK_SECONDS:-600} s"
  "$dir/soak/zeq-soak"
  rc=$?
  [ "$rc" -ne 0 ] && { echo "soak: zeq-soak exited with $rc"; status=1; }
fi

# With SOAK_HEAP_PROFILE set, zeq-soak's heap profiles land in its sanitizer
# log too; a log that holds nothing but profiles is not a report.
found=0
for report in "$reports"/*; do
  [ -f "$report" ] || continue
  if ! grep -q -e 'ERROR:' -e 'runtime error' -e 'SUMMARY:' "$report" && grep -q '^Live Heap Allocations' "$report"; then
    echo "soak: heap profiles in $report"
    continue
  fi
  found=$((found + 1))
  echo "---- soak: sanitizer report $report"
  head -n 80 "$report"
done
if [ "$found" -gt 0 ]; then
  echo "soak: $found sanitizer report(s)"
  status=1
fi
echo "soak: $([ "$status" -eq 0 ] && echo passed || echo FAILED)"
exit $status
