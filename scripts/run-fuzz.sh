#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in <build>/fuzz and runs
# each one for FUZZ_SECONDS (default 60), one after the other, on a copy of
# its seed corpus (fuzz/corpus/<target>/) plus its regression inputs
# (fuzz/regressions/<target>/). Prints the executions of every target and a
# summary line; exit status 0 only when no target found anything (crash,
# leak, time-out, out-of-memory or sanitizer report).
#   usage: run-fuzz.sh [BUILD_DIR]        (default: build)
#   FUZZ_SECONDS=N   time per target      FUZZ_TARGETS="a b"  only these
#   FUZZ_JOBS=N      build parallelism (default 2)
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
out="$build/fuzz"
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}

mkdir -p "$out"

# clang and its runtime libraries (libFuzzer and the sanitizers), only when missing.
packages=(clang libclang-rt-14-dev cmake make protobuf-compiler libprotobuf-dev libssl-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "fuzz: missing packages (${missing[*]}); run as root or install them" >&2
    exit 1
  fi
  echo "fuzz: installing ${missing[*]}"
  if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$build/fuzz-apt.log" 2>&1; then
    echo "fuzz: apt-get failed:" >&2
    tail -n 30 "$build/fuzz-apt.log" >&2
    exit 1
  fi
fi

if ! CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/cmake-fuzz.log" 2>&1; then
  cat "$build/cmake-fuzz.log"
  exit 1
fi
if ! cmake --build "$out" -j"$jobs" >"$build/build-fuzz.log" 2>&1; then
  grep -E "error|Error" "$build/build-fuzz.log" | head -n 40
  echo "fuzz: build failed (full log: $build/build-fuzz.log)"
  exit 1
fi

targets=$(cat "$out/fuzz-targets.txt")
if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=$FUZZ_TARGETS
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

total_runs=0
count=0
findings=()
for name in $targets; do
  binary="$out/bin/fuzz_$name"
  work="$out/run/$name"
  if [ ! -x "$binary" ]; then
    echo "fuzz_$name: no such target"
    findings+=("$name")
    continue
  fi
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "$root/fuzz/corpus/$name/." "$work/corpus/" 2>/dev/null
  cp -r "$root/fuzz/regressions/$name/." "$work/corpus/" 2>/dev/null
  count=$((count + 1))

  "$binary" "$work/corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" >"$work/log.txt" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$work/log.txt" | tail -n 1)
  runs=${runs:-0}
  total_runs=$((total_runs + runs))
  artifacts=$(find "$work/artifacts" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$artifacts" -ne 0 ]; then
    findings+=("$name")
    echo "fuzz_$name: $runs executions in ${seconds}s, FINDING (exit $status; log $work/log.txt)"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|.*runtime error|.*invariant broken)" "$work/log.txt" | head -n 5 | sed 's/^/  /'
    find "$work/artifacts" -type f | sed 's/^/  input: /'
  else
    echo "fuzz_$name: $runs executions in ${seconds}s, no findings"
  fi
done

if [ ${#findings[@]} -eq 0 ]; then
  echo "fuzz: $count targets, $total_runs executions, no findings"
  exit 0
fi
echo "fuzz: $count targets, $total_runs executions, findings in: ${findings[*]}"
exit 1
