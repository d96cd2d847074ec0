#!/bin/sh
# Builds Velmora for Linux and Windows and runs every test: the Linux program, the same program
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the 32-bit Velmora.exe that ships,
# under 32-bit Wine. It ends with a check that nothing the tests started is still running.
set -eu
cd "$(dirname "$0")/.."
started=$(date +%s)
tools/setup.sh test

cmake --preset windows >/dev/null
cmake --build --preset windows

cmake --preset linux -DVELMORA_EXE="$PWD/build/windows/Velmora.exe" >/dev/null
cmake --build --preset linux -j "$(nproc)"
build/linux/run-under-wine.sh --describe
# Every process that the tests start inherits this mark, by which the check finds what they left.
VELMORA_TEST_RUN=$(date +%s%N)-$$
export VELMORA_TEST_RUN
status=0
ctest --preset linux || status=$?
env -u VELMORA_TEST_RUN tests/check-leftovers.sh "$VELMORA_TEST_RUN" || status=1
if [ "$status" -ne 0 ]; then
    echo "Tests failed after $(($(date +%s) - started)) s." >&2
    exit "$status"
fi
echo "All tests passed in $(($(date +%s) - started)) s, set-up and builds included."
