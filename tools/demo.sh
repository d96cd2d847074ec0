#!/bin/sh
# Builds Velmora and runs it on a scratch copy of the sample model folder in examples/Orbanex:
# type 1 or 2 and Enter, and see the active material file before and after, the save of the look
# the model came with, and that look brought back. The scratch folder is removed at the end.
#   demo.sh           builds Velmora, then runs it
#   demo.sh PROGRAM   runs PROGRAM, a Velmora built already
set -eu
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
    program=$1
else
    tools/setup.sh build
    cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
    cmake --build build/demo --target Velmora
    program=$PWD/build/demo/Velmora
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -R examples/Orbanex "$scratch/Orbanex"
cd "$scratch/Orbanex"
echo "Model folder (a scratch copy of examples/Orbanex): $PWD"
echo "--- Orbanex.mtl before ---"
cat Orbanex.mtl
echo "--- Velmora ---"
if [ -t 0 ]; then
    "$program" || status=$?
else
    # Not at a terminal: choose the standard colours, as a player typing 2 and Enter would.
    printf '2\r\n' | "$program" || status=$?
    echo "2    <- typed for you, with Enter"
fi
echo "--- exit status ${status:-0}; Orbanex.mtl after ---"
cat Orbanex.mtl
echo "--- ./Velmora --status ---"
"$program" --status || true
# The sample's own Orbanex.mtl holds neither variant: the first switch keeps it.
echo "--- the model folder after ---"
ls -A
if [ -f Orbanex.mtl.bak ]; then
    echo "--- Orbanex.mtl.bak, the look the model came with, kept by the switch ---"
    cat Orbanex.mtl.bak
    echo "--- ./Velmora --saves ---"
    "$program" --saves
    echo "--- ./Velmora --restore, which brings it back ---"
    "$program" --restore
    echo "--- Orbanex.mtl now ---"
    cat Orbanex.mtl
fi
echo "(The scratch folder is removed now; your model folders are left as they are.)"
