#!/usr/bin/env bash
# Our own C++ sources, formatted by .clang-format.
#   format.sh          rewrites every file that differs
#   format.sh --check  changes nothing; lists the files that differ and ends
#                      with one line of totals, as every test tier does
set -uo pipefail
cd "$(dirname "$0")/.."

# Only what git tracks: build/ (generated protobuf code, downloaded engine
# headers, googletest) never takes part. Nothing third-party is tracked.
if ! command -v clang-format >/dev/null; then
  echo "format: clang-format is missing (scripts/install-deps.sh installs it)"
  echo "format: 0 passed, 1 failed"
  exit 1
fi

mapfile -t files < <(git ls-files -- '*.cpp' '*.h' | grep -v '^build/')

if [ "${1:-}" != "--check" ]; then
  printf '%s\n' "${files[@]}" | xargs -r clang-format -i
  exit 0
fi

# One clang-format run over every file; it names each file that differs in
# its complaints.
report=$(printf '%s\n' "${files[@]}" | xargs -r clang-format --dry-run -Werror 2>&1 >/dev/null)
mapfile -t unformatted < <(printf '%s\n' "$report" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error:.*/\1/p' | sort -u)
for f in "${unformatted[@]}"; do
  echo "not formatted: $f (make format)"
done
failed=${#unformatted[@]}
passed=$((${#files[@]} - failed))
echo "format ($passed of ${#files[@]} files formatted): $([ "$failed" -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed")"
[ "$failed" -eq 0 ]
