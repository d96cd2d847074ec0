#!/bin/sh
# Velmora.exe must stay what a player can run as a single file: a 32-bit console program that
# imports nothing beyond the system's own DLLs, small enough to pass around, carrying its version
# and its manifest, and the same bytes from every build of the same sources.
#   check-windows-program.sh VELMORA.EXE VERSION
program=$1
version=$2
status=0
fail() {
    echo "$*"
    status=1
}

kind=$(file -b "$program")
case "$kind" in
"PE32 executable (console) Intel 80386"*) ;;
*) fail "not a 32-bit console program: $kind" ;;
esac
imports=$(i686-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort)
for dll in $imports; do
    case "$dll" in
    KERNEL32.dll | msvcrt.dll) ;;
    *) fail "imports $dll, which is not part of Windows" ;;
    esac
done
size=$(stat -c %s "$program")
[ "$size" -le 65536 ] || fail "$size bytes: more than 64 KiB"
i686-w64-mingw32-objdump -p "$program" | grep -q '^Time/Date[[:space:]]*Thu Jan  1 00:00:00 1970' ||
    fail "the header carries a link time, so two builds differ"

resources=$(i686-w64-mingw32-windres -J coff -i "$program" -O rc) || fail "no resources can be read"
for wanted in 'requestedExecutionLevel level=""asInvoker""' \
    '{e2011457-1546-43c5-a5fe-008deee3d3f0}' '{35138b9a-5d96-4fbd-8e2d-a2440225f93a}' \
    '{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}' '{1f676c76-80e1-4239-95bb-83d0f6d0da78}' \
    '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}' \
    'VALUE "ProductName", "Velmora"' "VALUE \"FileVersion\", \"$version\"" \
    "VALUE \"ProductVersion\", \"$version\"" 'VALUE "FileDescription", "Velmora: '; do
    case "$resources" in
    *"$wanted"*) ;;
    *) fail "the resources lack $wanted" ;;
    esac
done
echo "$kind; imports: $(echo $imports); $size bytes; version $version and manifest in its resources"
exit $status
