#!/bin/sh
# Builds Velmora for Linux and Windows and runs every test: the Linux program, the same program
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows program under Wine.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh test

cmake --preset windows >/dev/null
cmake --build --preset windows
cmake --preset windows-x64 >/dev/null
cmake --build --preset windows-x64

# Wine runs Velmora.exe itself where this machine runs 32-bit programs (wine32 installed and a
# kernel that executes i386 code); elsewhere it runs the same sources built for x86-64.
if /usr/lib/wine/wineserver32 --version >/dev/null 2>&1; then
    wine_program=build/windows/Velmora.exe
    wine_loader=/usr/lib/wine/wine
    wineserver=/usr/lib/wine/wineserver32
else
    echo "This machine cannot run 32-bit programs: the Windows cases run against build/windows-x64/Velmora.exe."
    wine_program=build/windows-x64/Velmora.exe
    wine_loader=/usr/lib/wine/wine64
    wineserver=/usr/lib/wine/wineserver64
fi

cmake --preset linux -DVELMORA_EXE="$PWD/build/windows/Velmora.exe" -DVELMORA_WINE_PROGRAM="$PWD/$wine_program" \
    -DVELMORA_WINE_LOADER="$wine_loader" -DVELMORA_WINESERVER="$wineserver" >/dev/null
cmake --build --preset linux -j "$(nproc)"
ctest --preset linux
