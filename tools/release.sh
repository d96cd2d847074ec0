#!/bin/sh
# Builds both programs from a clean build folder and writes the release into dist/:
#   Velmora-<version>-windows-x86.zip      Velmora.exe, and the Windows player guide as README.txt
#   Velmora-<version>-linux-x86_64.tar.gz  a folder Velmora-<version>-linux-x86_64 that holds the
#                                          static Linux program Velmora and the Linux guide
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

# The player guide for one system, from docs/PLAYERS.txt: the lines marked for that system
# ("windows|", "linux|") and those for both, with the system's names in place of @PROGRAM@ (the
# program file), @COMMAND@ (how it is called there) and @SEP@ (the path separator).
guide() { # guide windows|linux
    case $1 in
    windows) program=Velmora.exe command=Velmora.exe separator='\\' ;;
    linux) program=Velmora command=./Velmora separator=/ ;;
    esac
    sed -n -e "/^$1|/{s///p;d}" -e '/^[a-z]*|/d' -e p docs/PLAYERS.txt |
        sed -e "s|@PROGRAM@|$program|g" -e "s|@COMMAND@|$command|g" -e "s|@SEP@|$separator|g"
}

# Fixed permissions and times on every file that goes into an archive. The Windows guide has the
# line ends that every Windows editor shows. The Linux archive unpacks into a folder of its own.
stage=build/release/stage
linux_folder=Velmora-$version-linux-x86_64
mkdir -p "$stage/windows" "$stage/linux/$linux_folder" dist
cp build/release/windows/Velmora.exe "$stage/windows/"
guide windows | sed 's/$/\r/' >"$stage/windows/README.txt"
cp build/release/linux/Velmora "$stage/linux/$linux_folder/"
guide linux >"$stage/linux/$linux_folder/README.txt"
chmod 0755 "$stage/windows/Velmora.exe" "$stage/linux/$linux_folder" "$stage/linux/$linux_folder/Velmora"
chmod 0644 "$stage/windows/README.txt" "$stage/linux/$linux_folder/README.txt"
touch -d "@$SOURCE_DATE_EPOCH" "$stage"/windows/* "$stage/linux/$linux_folder" "$stage/linux/$linux_folder"/*

zip_name=Velmora-$version-windows-x86.zip
tar_name=$linux_folder.tar.gz
# zip keeps local times: UTC makes them the same everywhere. -X leaves out owners and extra times.
(cd "$stage/windows" && TZ=UTC zip -q -X -D "../../../../dist/$zip_name" Velmora.exe README.txt)
tar --format=ustar --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" --no-recursion \
    -C "$stage/linux" -cf - "$linux_folder" "$linux_folder/Velmora" "$linux_folder/README.txt" |
    gzip -9 -n >"dist/$tar_name"
(cd dist && sha256sum "$zip_name" "$tar_name" >SHA256SUMS)

echo "Velmora $version, from commit $(git rev-parse --short HEAD):"
(cd dist && ls -l "$zip_name" "$tar_name" | awk '{ print "  " $NF ": " $5 " bytes" }' && sed 's/^/  /' SHA256SUMS)
