#!/bin/sh
# Velmora.exe must stay what a player can run as a single file: a 32-bit console program that
# imports nothing beyond the system's own DLLs, small enough to pass around.
program=$1
status=0
kind=$(file -b "$program")
case "$kind" in
"PE32 executable (console) Intel 80386"*) ;;
*) echo "not a 32-bit console program: $kind"; status=1 ;;
esac
imports=$(i686-w64-mingw32-objdump -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort)
for dll in $imports; do
    case "$dll" in
    KERNEL32.dll | msvcrt.dll) ;;
    *) echo "imports $dll, which is not part of Windows"; status=1 ;;
    esac
done
size=$(stat -c %s "$program")
if [ "$size" -gt 65536 ]; then
    echo "$size bytes: more than 64 KiB"
    status=1
fi
echo "$kind; imports: $(echo $imports); $size bytes"
exit $status
