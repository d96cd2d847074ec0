#!/bin/sh
# The sample model folder names only files that it has: every map of its material files (map_Kd and
# the like, bump, disp, decal, refl) is a path, from the model folder, to a file in the folder.
#   check-sample.sh SAMPLE-MODEL-FOLDER
set -eu
cd "$1"
status=0
found=0
for material in Orbanex.mtl Textures/*.mtl; do
    for map in $(tr -d '\r' <"$material" | awk '$1 ~ /^(map_|bump$|disp$|decal$|refl$)/ { print $NF }'); do
        found=$((found + 1))
        if [ ! -f "$map" ]; then
            echo "$material names $map, which the sample does not have"
            status=1
        fi
    done
done
echo "$found maps named, each a file of the sample"
exit $status
