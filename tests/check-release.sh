#!/bin/sh
# Makes the release twice, from two clones of the commit under test in two different folders, and
# checks that both give the same bytes; then takes the player's path: checks the downloads against
# SHA256SUMS, unpacks each archive into a fresh model folder and runs the program from there, the
# Windows one under Wine.
#   check-release.sh SOURCE-CHECKOUT SAMPLE-MODEL-FOLDER RUN-UNDER-WINE
set -eu
source=$1
sample=$2
wine=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "$*" >&2
    exit 1
}

commit=$(git -C "$source" rev-parse HEAD)
echo "Release of commit $commit, made twice"
git clone -q "$source" "$work/first"
git clone -q "$source" "$work/deeper/still/second"
for clone in "$work/first" "$work/deeper/still/second"; do
    git -C "$clone" checkout -q "$commit"
    "$clone/tools/release.sh" >"$clone.log" 2>&1 || { cat "$clone.log"; fail "tools/release.sh failed in $clone"; }
done
first=$work/first/dist
second=$work/deeper/still/second/dist
[ "$(ls "$first")" = "$(ls "$second")" ] || fail "the two releases hold different files: $(ls "$first") / $(ls "$second")"
for file in $(ls "$first"); do
    cmp "$first/$file" "$second/$file" || fail "$file differs between the two builds"
done
cat "$work/first.log"

(cd "$first" && sha256sum -c SHA256SUMS) || fail "dist/ does not match its SHA256SUMS"

version=$(sed -n 's/^project(Velmora VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
# Unpacks ARCHIVE into a copy of the sample model folder, runs PROGRAM there with 2 and Enter, and
# checks that the active file is now the standard colours, that the sample's own active file was
# kept, and that --version names the release.
play() {
    archive=$1
    folder=$work/player-$2/Orbanex
    shift 2
    mkdir -p "$(dirname "$folder")"
    cp -R "$sample" "$folder"
    (cd "$folder" && cmake -E tar xf "$first/$archive") || fail "cannot unpack $archive"
    [ -f "$folder/README.txt" ] || fail "$archive holds no README.txt"
    # Wine may leave helpers running: they get files, not this script's output, to hold open.
    (cd "$folder" && printf '2\r\n' | "$@" >"$work/output" 2>>"$work/errors") ||
        fail "$* did not switch in the unpacked folder"
    cmp "$folder/Orbanex.mtl" "$folder/Textures/_notex.mtl" || fail "$*: Orbanex.mtl is not the standard colours"
    cmp "$folder/Orbanex.mtl.bak" "$sample/Orbanex.mtl" || fail "$*: the sample's own Orbanex.mtl was not kept"
    (cd "$folder" && "$@" --version >"$work/output" 2>>"$work/errors") || fail "$* --version failed"
    said=$(tr -d '\r' <"$work/output")
    [ "$said" = "Velmora $version" ] || fail "$* --version says '$said', not 'Velmora $version'"
    echo "$archive: unpacked into a model folder, switched, and says '$said'"
}
play "Velmora-$version-windows-x86.zip" windows "$wine" ./Velmora.exe
play "Velmora-$version-linux-x86_64.tar.gz" linux ./Velmora
