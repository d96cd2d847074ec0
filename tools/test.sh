#!/bin/sh
# Builds Velmora for Linux and Windows and runs every test: the Linux program, the same program
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the 32-bit Velmora.exe that ships,
# under 32-bit Wine.
set -eu
cd "$(dirname "$0")/.."
started=$(date +%s)
tools/setup.sh test

cmake --preset windows >/dev/null
cmake --build --preset windows

cmake --preset linux -DVELMORA_EXE="$PWD/build/windows/Velmora.exe" >/dev/null
cmake --build --preset linux -j "$(nproc)"
build/linux/run-under-wine.sh --describe
ctest --preset linux
echo "All tests passed in $(($(date +%s) - started)) s, set-up and builds included."
