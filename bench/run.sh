#!/bin/bash
# Measures a Velmora switch against the shell's way to do the same job, and against the least that a
# switch which decides by bytes can do (bench/least_switch.cpp), on this machine, and prints each
# figure and ratio:
#   1. user-space instructions of one switch (callgrind), against cp, with the active file holding
#      the other variant, as it does between switches, so that it is compared whole: with variants
#      of 1 MiB, and of 16 KiB, the size of a material file;
#   2. peak resident size of the 1 MiB switch (GNU time), against cp;
#   3. a 256 MiB switch between the variants, the active file holding the other one, against the
#      shell's way (cmp of the active file with the variant it holds, then cp to a temporary, sync of
#      it and mv over the target) and against the least switch (both files read in 1 MiB blocks and
#      compared, a kernel copy, one fsync, the rename and the folder's fsync): CPU (user + system)
#      and wall time, medians of eleven rounds. bash's own timer reads the children's resource usage
#      to the millisecond;
#   4. a 256 MiB switch whose active file holds neither variant, so that it is kept first, as a copy
#      of its own, against the shell's way (cmp of the active file with both variants, cp -p to the
#      save, sync of it, then the switch as in 3) and against the least such a switch can do (both
#      comparisons, a kernel copy to the save, its fsync, the rename and the folder's fsync, then the
#      switch as the least switch does it): the same figures, each run from a fresh copy of that
#      file;
#   5. `Velmora --status` on a 1 GiB active file that holds the standard colours (the whole file is
#      compared), against cmp of the same two files: peak resident size, and wall and CPU time,
#      median of five alternating pairs with the files in the page cache;
#   6. `Velmora --saves` on 10,000 saves of 1 KiB, against ls -l of the same folder: wall time, median
#      of five alternating pairs.
# Velmora looks at every file it counts on once more before its rename, by a watch where the file
# system allows, else by the bytes; times decide nothing.
# Every timed command of 3 and 4 runs after a sync, so that none pays for what another left to the
# disk. The work folder lies in build/bench, on the disk of the checkout.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
cmake --build build/bench --target Velmora >/dev/null
g++ -O2 -o build/bench/least_switch bench/least_switch.cpp
velmora=$PWD/build/bench/Velmora
least=$PWD/build/bench/least_switch
work=$PWD/build/bench/work
rm -rf "$work"
mkdir -p "$work/Textures"
cd "$work"
printf '2\r\n' >choice

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
least() { sort -g | head -n 1; }
instructions() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p'; }

make_variants() { # make_variants BYTES: new variants, and an active file that holds the own design
    rm -f Orbanex.mtl Orbanex.mtl*.bak
    head -c "$1" /dev/urandom >Textures/_withtex.mtl
    head -c "$1" /dev/urandom >Textures/_notex.mtl
    cp Textures/_withtex.mtl Orbanex.mtl
}

for size in 1048576 16384; do
    make_variants $size
    velmora_instructions=$(instructions "$velmora" <choice)
    cp_instructions=$(instructions cp Textures/_notex.mtl Shell.mtl)
    echo "$((size / 1024)) KiB switch, user-space instructions: Velmora $velmora_instructions, cp $cp_instructions," \
        "ratio $(ratio "$velmora_instructions" "$cp_instructions") (goal: at most 0.1)"
done

make_variants 1048576
velmora_rss=$(/usr/bin/time -f %M "$velmora" <choice 2>&1 >/dev/null)
cp_rss=$(/usr/bin/time -f %M cp Textures/_notex.mtl Shell.mtl 2>&1)
echo "1 MiB switch, peak resident KiB: Velmora $velmora_rss, cp $cp_rss," \
    "ratio $(ratio "$velmora_rss" "$cp_rss") (goal: at most 1)"
[ ! -e Orbanex.mtl.bak ] || { echo "a switch between variants kept the active file" >&2; exit 1; }

TIMEFORMAT='%3R %3U %3S'
# compare NAME [LABEL PREPARE COMMAND]...: eleven rounds, in each of which every side's COMMAND runs
# after its untimed PREPARE. Prints each round, and the medians of each side, with the ratio of the
# first side's to each other side's. A disk makes single runs of any side several times as slow now
# and then; the median of each side is not moved by that. Where that happens in nearly half the
# rounds, the medians fall on either kind: the least CPU time of each side is printed too.
compare() {
    local name=$1 round side cpu wall user system times line
    shift
    local -a labels=() prepares=() commands=()
    while [ $# -gt 0 ]; do
        labels+=("$1") prepares+=("$2") commands+=("$3")
        shift 3
    done
    for side in "${!labels[@]}"; do : >"cpus$side" && : >"walls$side"; done
    for round in 1 2 3 4 5 6 7 8 9 10 11; do
        line="$name, round $round:"
        for side in "${!labels[@]}"; do
            eval "${prepares[$side]}"
            times=$({ time eval "${commands[$side]}" >/dev/null; } 2>&1)
            read -r wall user system <<<"$times"
            cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')
            echo "$cpu" >>"cpus$side"
            echo "$wall" >>"walls$side"
            line="$line ${labels[$side]} wall $wall s, cpu $cpu s;"
        done
        echo "$line"
    done
    local first_cpu first_wall first_least
    first_cpu=$(median <cpus0)
    first_wall=$(median <walls0)
    first_least=$(least <cpus0)
    line="$name, medians: ${labels[0]} cpu $first_cpu s, wall $first_wall s"
    least_line="$name, least cpu of the rounds: ${labels[0]} $first_least s"
    for side in "${!labels[@]}"; do
        [ "$side" -gt 0 ] || continue
        cpu=$(median <"cpus$side")
        wall=$(median <"walls$side")
        line="$line; ${labels[$side]} cpu $cpu s (ratio $(ratio "$first_cpu" "$cpu")), wall $wall s (ratio $(ratio "$first_wall" "$wall"))"
        cpu=$(least <"cpus$side")
        least_line="$least_line; ${labels[$side]} $cpu s (ratio $(ratio "$first_least" "$cpu"))"
    done
    echo "$line"
    echo "$least_line"
}

make_variants 268435456
cp Textures/_withtex.mtl Shell.mtl
cp Textures/_withtex.mtl Least.mtl
sync
# Each preparation turns to the other variant: the timed commands run in subshells.
choice=1
shell_held=Textures/_notex.mtl shell_new=Textures/_withtex.mtl
least_held=Textures/_notex.mtl least_new=Textures/_withtex.mtl
compare "256 MiB switch between the variants" \
    Velmora 'choice=$((3 - choice)) && sync' '"$velmora" $choice' \
    shell 'swap=$shell_held shell_held=$shell_new shell_new=$swap && sync' \
    'cmp -s Shell.mtl "$shell_held" && cp "$shell_new" Shell.tmp && sync Shell.tmp && mv Shell.tmp Shell.mtl' \
    least 'swap=$least_held least_held=$least_new least_new=$swap && sync' \
    '"$least" Least.mtl "$least_held" "$least_new"'
last=Textures/_notex.mtl
[ "$choice" = 1 ] && last=Textures/_withtex.mtl
cmp -s Orbanex.mtl "$last" && cmp -s Shell.mtl "$shell_new" && cmp -s Least.mtl "$least_new" ||
    { echo "a side did not switch in every round" >&2; exit 1; }
[ ! -e Orbanex.mtl.bak ] || { echo "a switch between variants kept the active file" >&2; exit 1; }
rm -f Shell.mtl Least.mtl

head -c 268435456 /dev/urandom >own_look.mtl
compare "256 MiB switch that keeps a look of the player's own" \
    Velmora 'rm -f Orbanex.mtl.bak && cp own_look.mtl Orbanex.mtl && sync' '"$velmora" 2' \
    shell 'rm -f Shell.mtl.bak && cp own_look.mtl Shell.mtl && sync' \
    '! cmp -s Shell.mtl Textures/_withtex.mtl && ! cmp -s Shell.mtl Textures/_notex.mtl &&
     cp -p Shell.mtl Shell.mtl.bak && sync Shell.mtl.bak &&
     cp Textures/_notex.mtl Shell.tmp && sync Shell.tmp && mv Shell.tmp Shell.mtl' \
    least 'rm -f Least.mtl.bak && cp own_look.mtl Least.mtl && sync' \
    '"$least" --keep Least.mtl Textures/_withtex.mtl Textures/_notex.mtl Least.mtl.bak'
for kept in Orbanex.mtl.bak Shell.mtl.bak Least.mtl.bak; do
    cmp -s own_look.mtl "$kept" || { echo "$kept does not hold the look whole" >&2; exit 1; }
done
for switched in Orbanex.mtl Shell.mtl Least.mtl; do
    cmp -s Textures/_notex.mtl "$switched" || { echo "$switched differs from the variant" >&2; exit 1; }
done
rm -f own_look.mtl Orbanex.mtl.bak Shell.mtl Shell.mtl.bak Least.mtl Least.mtl.bak

head -c 1073741824 /dev/urandom >Textures/_notex.mtl
cp Textures/_notex.mtl Orbanex.mtl
head -c 1048576 /dev/urandom >Textures/_withtex.mtl
[ "$("$velmora" --status)" = "standard colours" ] ||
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
velmora_wall=$(median <velmora_walls)
cmp_wall=$(median <cmp_walls)
echo "--status on 1 GiB, median of 5: Velmora wall $velmora_wall s, cpu $(median <velmora_cpus) s;" \
    "cmp wall $cmp_wall s, cpu $(median <cmp_cpus) s; wall ratio $(ratio "$velmora_wall" "$cmp_wall") (goal: at most 1.0)"

# 6. --saves on 10,000 saves of 1 KiB, against ls -l of the same folder: wall time, median of five
#    alternating pairs, the folder in the page cache.
rm -f Orbanex.mtl Orbanex.mtl*.bak Textures/*.mtl
head -c 2048 /dev/urandom >Textures/_withtex.mtl
head -c 2048 /dev/urandom >Textures/_notex.mtl
cp Textures/_withtex.mtl Orbanex.mtl
head -c 1024 /dev/urandom >Orbanex.mtl.bak
for number in $(seq 2 10000); do
    head -c 1024 /dev/urandom >"Orbanex.mtl.$number.bak"
done
[ "$("$velmora" --saves | wc -l)" = 10000 ] || { echo "--saves does not list every save" >&2; exit 1; }
: >velmora_walls
: >ls_walls
for pair in 1 2 3 4 5; do
    read -r wall user system <<<"$({ time "$velmora" --saves >/dev/null; } 2>&1)"
    echo "$wall" >>velmora_walls
    read -r wall user system <<<"$({ time ls -l >/dev/null; } 2>&1)"
    echo "$wall" >>ls_walls
done
velmora_wall=$(median <velmora_walls)
ls_wall=$(median <ls_walls)
echo "--saves on 10,000 saves of 1 KiB, median of 5: Velmora wall $velmora_wall s, ls -l wall $ls_wall s;" \
    "ratio $(ratio "$velmora_wall" "$ls_wall") (goal: at most 2)"
cd / && rm -rf "$work"
