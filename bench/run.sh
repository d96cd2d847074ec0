#!/bin/bash
# Measures a Velmora switch against the shell's way to do the same job, on this machine, and
# prints each figure and ratio:
#   1. user-space instructions of one switch of a 1 MiB variant (callgrind), against cp, with the
#      active file the result of a switch to the other variant, as it is between switches;
#   2. peak resident size of that run (GNU time), against cp;
#   3. a 256 MiB switch, alternating between the variants, against cp to a temporary, sync of it and
#      mv over the target (the same durable replace): CPU (user + system) and wall time, medians of
#      eleven pairs. bash's own timer reads the children's resource usage to the millisecond;
#   4. a 256 MiB switch whose active file holds neither variant, so that it is kept first, against
#      cp, sync and mv with a backup (mv -b): the same figures, each run from a fresh copy of that
#      file, flushed before the timing;
#   5. `Velmora --status` on a 1 GiB active file that holds the standard colours (the whole file is
#      compared), against cmp of the same two files: peak resident size, and wall and CPU time,
#      median of five alternating pairs with the files in the page cache.
# The work folder lies in build/bench, on the disk of the checkout.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
cmake --build build/bench --target Velmora >/dev/null
velmora=$PWD/build/bench/Velmora
work=$PWD/build/bench/work
rm -rf "$work"
mkdir -p "$work/Textures"
cd "$work"
printf '2\r\n' >choice

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
instructions() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'; }

# Each run's active file is what a switch left, unless a step makes it otherwise: the variants are
# older than any switch by more than a tick of the clock.
make_variants() { # make_variants BYTES
    rm -f Orbanex.mtl Orbanex.mtl*.bak
    head -c "$1" /dev/urandom >Textures/_withtex.mtl
    head -c "$1" /dev/urandom >Textures/_notex.mtl
    sync
    sleep 0.1
    "$velmora" 1 >/dev/null
}

make_variants 1048576
velmora_instructions=$(instructions "$velmora" <choice)
cp_instructions=$(instructions cp Textures/_notex.mtl Shell.mtl)
echo "1 MiB switch, user-space instructions: Velmora $velmora_instructions, cp $cp_instructions," \
    "ratio $(ratio "$velmora_instructions" "$cp_instructions") (goal: at most 0.1)"

"$velmora" 1 >/dev/null
velmora_rss=$(/usr/bin/time -f %M "$velmora" <choice 2>&1 >/dev/null)
cp_rss=$(/usr/bin/time -f %M cp Textures/_notex.mtl Shell.mtl 2>&1)
echo "1 MiB switch, peak resident KiB: Velmora $velmora_rss, cp $cp_rss," \
    "ratio $(ratio "$velmora_rss" "$cp_rss") (goal: at most 1)"
[ ! -e Orbanex.mtl.bak ] || { echo "a switch between variants kept the active file" >&2; exit 1; }

TIMEFORMAT='%3R %3U %3S'
# compare_pairs NAME VELMORA-PREPARE VELMORA-COMMAND SHELL-PREPARE SHELL-COMMAND: eleven pairs,
# each command after its untimed preparation, which ends with a sync, so that neither command pays
# for what the other left to the disk; prints each pair, and the medians of each side and their
# ratio. A disk makes single runs of either side several times as slow now and then; the median of
# each side is not moved by that.
compare_pairs() {
    : >velmora_cpus
    : >shell_cpus
    : >velmora_walls
    : >shell_walls
    for pair in 1 2 3 4 5 6 7 8 9 10 11; do
        eval "$2"
        velmora_times=$({ time eval "$3" >/dev/null; } 2>&1)
        eval "$4"
        shell_times=$({ time eval "$5"; } 2>&1)
        read -r velmora_wall velmora_user velmora_system <<<"$velmora_times"
        read -r shell_wall shell_user shell_system <<<"$shell_times"
        velmora_cpu=$(awk -v u="$velmora_user" -v s="$velmora_system" 'BEGIN { print u + s }')
        shell_cpu=$(awk -v u="$shell_user" -v s="$shell_system" 'BEGIN { print u + s }')
        echo "$1, pair $pair: Velmora wall $velmora_wall s, cpu $velmora_cpu s;" \
            "shell wall $shell_wall s, cpu $shell_cpu s"
        echo "$velmora_cpu" >>velmora_cpus
        echo "$shell_cpu" >>shell_cpus
        echo "$velmora_wall" >>velmora_walls
        echo "$shell_wall" >>shell_walls
    done
    velmora_cpu=$(median <velmora_cpus)
    shell_cpu=$(median <shell_cpus)
    velmora_wall=$(median <velmora_walls)
    shell_wall=$(median <shell_walls)
    echo "$1, medians: cpu Velmora $velmora_cpu s, shell $shell_cpu s, ratio $(ratio "$velmora_cpu" "$shell_cpu")" \
        "(goal: at most 1.0); wall Velmora $velmora_wall s, shell $shell_wall s," \
        "ratio $(ratio "$velmora_wall" "$shell_wall")"
}

make_variants 268435456
choice=1
compare_pairs "256 MiB switch between the variants" \
    'choice=$((3 - choice)) && sync' '"$velmora" $choice' \
    'sync' 'cp Textures/_notex.mtl Shell.tmp && sync Shell.tmp && mv Shell.tmp Shell.mtl'
last=Textures/_notex.mtl
[ "$choice" = 1 ] && last=Textures/_withtex.mtl
cmp -s "$last" Orbanex.mtl || { echo "the switched file differs from the variant" >&2; exit 1; }
[ ! -e Orbanex.mtl.bak ] || { echo "a switch between variants kept the active file" >&2; exit 1; }

head -c 268435456 /dev/urandom >own_look.mtl
compare_pairs "256 MiB switch that keeps a look of the player's own" \
    'rm -f Orbanex.mtl.bak && cp own_look.mtl Orbanex.mtl && sync' '"$velmora" 2' \
    'rm -f Shell.mtl~ && cp own_look.mtl Shell.mtl && sync' \
    'cp Textures/_notex.mtl Shell.tmp && sync Shell.tmp && mv -b Shell.tmp Shell.mtl'
cmp -s own_look.mtl Orbanex.mtl.bak || { echo "the look was not kept whole" >&2; exit 1; }
cmp -s Textures/_notex.mtl Orbanex.mtl || { echo "the switched file differs from the variant" >&2; exit 1; }
rm -f own_look.mtl Orbanex.mtl.bak Shell.mtl Shell.mtl~

head -c 1073741824 /dev/urandom >Textures/_notex.mtl
cp Textures/_notex.mtl Orbanex.mtl
head -c 1048576 /dev/urandom >Textures/_withtex.mtl
[ "$("$velmora" --status | tr -d '\r')" = "standard colours (Textures/_notex.mtl)" ] ||
    { echo "--status does not find the standard colours" >&2; exit 1; }
cmp -s Orbanex.mtl Textures/_notex.mtl
velmora_rss=$(/usr/bin/time -f %M "$velmora" --status 2>&1 >/dev/null)
cmp_rss=$(/usr/bin/time -f %M cmp Orbanex.mtl Textures/_notex.mtl 2>&1)
echo "--status on 1 GiB, peak resident KiB: Velmora $velmora_rss, cmp $cmp_rss"
: >velmora_walls
: >cmp_walls
: >velmora_cpus
: >cmp_cpus
for pair in 1 2 3 4 5; do
    read -r wall user system <<<"$({ time "$velmora" --status >/dev/null; } 2>&1)"
    echo "$wall" >>velmora_walls
    awk -v u="$user" -v s="$system" 'BEGIN { print u + s }' >>velmora_cpus
    read -r wall user system <<<"$({ time cmp Orbanex.mtl Textures/_notex.mtl; } 2>&1)"
    echo "$wall" >>cmp_walls
    awk -v u="$user" -v s="$system" 'BEGIN { print u + s }' >>cmp_cpus
done
echo "--status on 1 GiB, median of 5: Velmora wall $(median <velmora_walls) s, cpu $(median <velmora_cpus) s;" \
    "cmp wall $(median <cmp_walls) s, cpu $(median <cmp_cpus) s"
cd / && rm -rf "$work"
