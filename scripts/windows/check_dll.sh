#!/usr/bin/env bash
# Checks the Windows DLL's tables: it exports exactly the header's functions,
# undecorated, and imports only DLLs that every Windows installation has.
#   check_dll.sh DLL HEADER [OBJDUMP]
set -euo pipefail
dll=$1 header=$2 objdump=${3:-i686-w64-mingw32-objdump}
# The system DLLs every supported Windows has (Windows 7 and later).
allowed="advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll
ole32.dll oleaut32.dll setupapi.dll shell32.dll user32.dll version.dll ws2_32.dll"
dump="$($objdump -p "$dll")"
expected="$(grep -oE 'vel_chatroom_[a-z_]+[[:space:]]*\(' "$header" | tr -d ' (' | sort -u)"
# The export table lists "[ordinal] name" lines after the name-pointer header.
exported="$(awk '/\[Ordinal\/Name Pointer\] Table/{on=1;next} on&&/^[[:space:]]*\[/{print $NF;next} on&&!/^[[:space:]]*\[/{on=0}' <<<"$dump" | sort -u)"
status=0
if [[ "$expected" != "$exported" ]]; then
  echo "exports differ from the header:"; diff <(echo "$expected") <(echo "$exported") || true
  status=1
fi
count=$(grep -c . <<<"$exported" || true)
echo "exports: $count"
imports="$(awk '/DLL Name:/{print tolower($3)}' <<<"$dump" | sort -u)"
for name in $imports; do
  if ! grep -qw -- "$name" <<<"$allowed"; then
    echo "import outside the system set: $name"; status=1
  fi
done
echo "imports: $(tr '\n' ' ' <<<"$imports")"
exit $status
