#!/usr/bin/env bash
# Checks that a Windows DLL imports nothing but Windows' own system DLLs (a
# game ships it alone, without any runtime DLL beside it). Last line:
#   win64-dll: N passed, M failed      (one check per imported DLL)
#   usage: check-windows-dll.sh DLL
set -uo pipefail
dll=${1:?usage: check-windows-dll.sh DLL}

if [ ! -f "$dll" ]; then
  echo "win64-dll: $dll is missing"
  echo "win64-dll: 0 passed, 1 failed"
  exit 1
fi

system_dlls=" kernel32.dll msvcrt.dll advapi32.dll shell32.dll bcrypt.dll ws2_32.dll user32.dll ole32.dll ntdll.dll userenv.dll "
imports=$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
passed=0
failed=0
if [ -z "$imports" ]; then
  echo "win64-dll: objdump found no import table in $dll"
  failed=1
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
echo "win64-dll: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
