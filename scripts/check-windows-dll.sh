#!/usr/bin/env bash
# Checks that Windows DLLs import nothing but Windows' own system DLLs (a
# game ships each alone, without any runtime DLL beside it), and that each
# exports the entry points its engine looks up. Last line:
#   win64-dll: N passed, M failed      (one check per imported DLL and per entry point)
#   usage: check-windows-dll.sh DLL[=SYMBOL,...] ...
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: check-windows-dll.sh DLL[=SYMBOL,...] ..." >&2; exit 2; }

system_dlls=" kernel32.dll msvcrt.dll advapi32.dll shell32.dll bcrypt.dll ws2_32.dll user32.dll ole32.dll ntdll.dll userenv.dll "
passed=0
failed=0
for spec in "$@"; do
dll=${spec%%=*}
exports=""
[ "$spec" != "$dll" ] && exports=${spec#*=}
if [ ! -f "$dll" ]; then
  echo "win64-dll: $dll is missing"
  failed=$((failed + 1))
  continue
fi
table=$(x86_64-w64-mingw32-objdump -p "$dll")
imports=$(echo "$table" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
if [ -z "$imports" ]; then
  echo "win64-dll: objdump found no import table in $dll"
  failed=$((failed + 1))
fi
for name in $imports; do
  case "$system_dlls" in
    *" $name "*) passed=$((passed + 1)) ;;
    *) case "$name" in
         api-ms-win-*) passed=$((passed + 1)) ;;
         *) echo "win64-dll: $(basename "$dll") imports $name, which is not a Windows system DLL"
            failed=$((failed + 1)) ;;
       esac ;;
  esac
done
for symbol in ${exports//,/ }; do
  if grep -qE "^[[:space:]]*\[ *[0-9]+\] +$symbol\$" <<<"$table"; then
    passed=$((passed + 1))
  else
    echo "win64-dll: $(basename "$dll") does not export $symbol"
    failed=$((failed + 1))
  fi
done
done
echo "win64-dll: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
