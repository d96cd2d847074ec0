#!/bin/sh
# Makes the release twice, from two clones of the commit under test in two different folders, and
# checks that both give the same bytes; then takes the player's path: checks the downloads against
# SHA256SUMS, checks that each guide speaks of its own system and shows every form that the help
# lists, and that the Linux archive unpacks into a folder of its own, puts each program into a fresh
# model folder and runs it there, the Windows one under Wine.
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
linux_folder=Velmora-$version-linux-x86_64

# Each guide speaks of its own system alone.
unzip -p "$first/Velmora-$version-windows-x86.zip" README.txt >"$work/windows-guide"
tar -xzOf "$first/$linux_folder.tar.gz" "$linux_folder/README.txt" >"$work/linux-guide"
for wrong in 'Velmora.exe' 'Textures\' 'ouble-click' 'command prompt' '@' '|'; do
    ! grep -qiF "$wrong" "$work/linux-guide" || fail "the Linux guide speaks of '$wrong'"
done
for wrong in './Velmora' 'Textures/' 'terminal' '@' '|'; do
    ! grep -qiF "$wrong" "$work/windows-guide" || fail "the Windows guide speaks of '$wrong'"
done
! tr -d '\r' <"$work/windows-guide" | cat - "$work/linux-guide" | awk 'length($0) > 79' | grep -q . ||
    fail "a guide has lines wider than 79"

# The Linux archive unpacks into a folder of its own, which holds the program and the guide.
mkdir "$work/unpacked"
tar -C "$work/unpacked" -xzf "$first/$linux_folder.tar.gz"
[ "$(ls -A "$work/unpacked")" = "$linux_folder" ] || fail "the Linux archive unpacks into $(ls -A "$work/unpacked")"
[ "$(ls -A "$work/unpacked/$linux_folder" | tr '\n' ' ')" = "README.txt Velmora " ] ||
    fail "the Linux archive's folder holds $(ls -A "$work/unpacked/$linux_folder")"

# Each guide shows every form that the help lists, as its players type it.
forms=$("$work/unpacked/$linux_folder/Velmora" --help | sed -n 's/^  Velmora \(--[a-z]*\|[0-9]\) .*/\1/p' | sort -u)
[ -n "$forms" ] || fail "the help lists no forms"
for form in $forms --help; do
    grep -qF -- "  ./Velmora $form" "$work/linux-guide" || fail "the Linux guide does not show ./Velmora $form"
    grep -qF -- "  Velmora.exe $form" "$work/windows-guide" || fail "the Windows guide does not show Velmora.exe $form"
done
echo "Both guides show every form of the help: $(echo $forms)"

# Runs PROGRAM, which a player put into a copy of the sample model folder, there with 2 and Enter,
# and checks that the active file is now the standard colours, that the sample's own active file
# was kept, and that --version names the release.
play() {
    name=$1
    folder=$work/player-$name/Orbanex
    shift
    mkdir -p "$(dirname "$folder")"
    cp -R "$sample" "$folder"
    case $name in
    windows) (cd "$folder" && cmake -E tar xf "$first/Velmora-$version-windows-x86.zip") || fail "cannot unpack the zip" ;;
    linux) cp "$work/unpacked/$linux_folder/Velmora" "$folder/" ;;
    esac
    # Wine may leave helpers running: they get files, not this script's output, to hold open.
    (cd "$folder" && printf '2\r\n' | "$@" >"$work/output" 2>>"$work/errors") ||
        fail "$* did not switch in the unpacked folder"
    cmp "$folder/Orbanex.mtl" "$folder/Textures/_notex.mtl" || fail "$*: Orbanex.mtl is not the standard colours"
    cmp "$folder/Orbanex.mtl.bak" "$sample/Orbanex.mtl" || fail "$*: the sample's own Orbanex.mtl was not kept"
    (cd "$folder" && "$@" --version >"$work/output" 2>>"$work/errors") || fail "$* --version failed"
    said=$(tr -d '\r' <"$work/output")
    [ "$said" = "Velmora $version" ] || fail "$* --version says '$said', not 'Velmora $version'"
    echo "$name release: put into a model folder, switched, and says '$said'"
}
play windows "$wine" ./Velmora.exe
play linux ./Velmora
