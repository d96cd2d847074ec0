#!/bin/sh
# Builds both programs from a clean build folder and writes the release into dist/:
#   Velmora-<version>-windows-x86.zip      Velmora.exe, and the player guide as README.txt
#   Velmora-<version>-linux-x86_64.tar.gz  the static Linux program Velmora, and the guide
#   SHA256SUMS                             both archives' SHA-256, as `sha256sum -c` reads it
# The version is the project version in CMakeLists.txt. Two runs on the same commit with the same
# toolchain give the same bytes, wherever the checkout lies: no build time and no build path go
# into the programs, and the archive entries have fixed times (SOURCE_DATE_EPOCH, or else the
# commit's time), order, owners and permissions.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh release

if [ -n "$(git status --porcelain)" ]; then
    echo "The checkout has changes that are not committed: a release is made from a commit." >&2
    exit 1
fi
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(Velmora VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)

rm -rf build/release dist
cmake -S . -B build/release/windows --toolchain cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release \
    -DVELMORA_TESTS=OFF >/dev/null
cmake --build build/release/windows >/dev/null
cmake -S . -B build/release/linux -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
cmake --build build/release/linux >/dev/null

# Fixed permissions and times on every file that goes into an archive. The Windows guide has the
# line ends that every Windows editor shows.
stage=build/release/stage
mkdir -p "$stage/windows" "$stage/linux" dist
cp build/release/windows/Velmora.exe "$stage/windows/"
sed 's/$/\r/' docs/PLAYERS.txt >"$stage/windows/README.txt"
cp build/release/linux/Velmora "$stage/linux/"
cp docs/PLAYERS.txt "$stage/linux/README.txt"
chmod 0755 "$stage/windows/Velmora.exe" "$stage/linux/Velmora"
chmod 0644 "$stage/windows/README.txt" "$stage/linux/README.txt"
touch -d "@$SOURCE_DATE_EPOCH" "$stage"/windows/* "$stage"/linux/*

zip_name=Velmora-$version-windows-x86.zip
tar_name=Velmora-$version-linux-x86_64.tar.gz
# zip keeps local times: UTC makes them the same everywhere. -X leaves out owners and extra times.
(cd "$stage/windows" && TZ=UTC zip -q -X -D "../../../../dist/$zip_name" Velmora.exe README.txt)
tar --format=ustar --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
    -C "$stage/linux" -cf - Velmora README.txt | gzip -9 -n >"dist/$tar_name"
(cd dist && sha256sum "$zip_name" "$tar_name" >SHA256SUMS)

echo "Velmora $version, from commit $(git rev-parse --short HEAD):"
(cd dist && ls -l "$zip_name" "$tar_name" | awk '{ print "  " $NF ": " $5 " bytes" }' && sed 's/^/  /' SHA256SUMS)
