#!/bin/sh
# Measures which lines and branches of Velmora/ the tests run, for each program: the Linux program
# under the linux.* tests, and Velmora.exe under the windows.* tests in 32-bit Wine. It builds both
# programs with counts (gcc's --coverage, at -O0) in build/coverage, runs those tests against them,
# and prints each file's line and branch coverage. A person reads the report; nothing here gates.
#   tools/coverage.sh [linux|windows|both]
# Writes build/coverage/<program>.txt, the figures printed, and build/coverage/<program>/index.html,
# each line of the program with its counts; and puts the same figures, as a table, in place of the
# program's table in docs/TESTING.md (between its "coverage: <program>" marks), so that the table
# there is always one that this script printed.
#
# Tests that fail in these builds are named, and the script then ends with status 1; the figures
# still stand for what ran. A run that is killed (the kill tests) writes no counts, and a run whose
# file calls are made to fail for it (seccomp, a file-size limit) may not: what the program did
# there counts as not run.
set -eu
cd "$(dirname "$0")/.."
tools/setup.sh coverage
root=$PWD
out=$root/build/coverage
which=${1:-both}
case "$which" in
linux | windows | both) ;;
*)
    echo "usage: tools/coverage.sh [linux|windows|both]" >&2
    exit 64
    ;;
esac

cmake -S . -B "$out/windows" --toolchain cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Debug -DVELMORA_COVERAGE=ON >/dev/null
cmake --build "$out/windows" -j "$(nproc)"
cmake -S . -B "$out/linux" -DCMAKE_BUILD_TYPE=Debug -DVELMORA_COVERAGE=ON \
    -DVELMORA_EXE="$out/windows/Velmora.exe" >/dev/null
cmake --build "$out/linux" -j "$(nproc)"

# Every run writes its counts into one folder outside the build, which runs as another user reach
# too: /tmp, whatever TMPDIR is. The files are made in advance, empty and writable by all, since a
# run as another user may create none there.
counts=$(mktemp -d /tmp/velmora-counts.XXXXXX)
trap 'rm -rf "$counts"' EXIT
chmod 755 "$counts"
failed=""

# measure PROGRAM OBJECTS PATH-PREFIX GCOV TESTS
measure() {
    program=$1 objects=$2 prefix=$3 gcov=$4 tests=$5
    mkdir "$counts/$program"
    : >"$counts/$program.errors"
    chmod 666 "$counts/$program.errors"
    # The counts land as $counts/$program/FILE.gcda: every folder of the build path is stripped.
    GCOV_PREFIX="$prefix$counts/$program"
    GCOV_PREFIX_STRIP=$(printf %s "$objects" | tr -cd / | wc -c)
    # Where counts cannot be written, the reason goes here rather than into the answer under test.
    GCOV_ERROR_FILE="$prefix$counts/$program.errors"
    export GCOV_PREFIX GCOV_PREFIX_STRIP GCOV_ERROR_FILE
    for source in "$objects"/*.gcno; do
        name=$(basename "$source" .gcno).gcda
        : >"$counts/$program/$name"
        chmod 666 "$counts/$program/$name"
    done
    rm -f "$objects"/*.gcda
    VELMORA_TEST_RUN=$(date +%s%N)-$$
    export VELMORA_TEST_RUN
    (cd "$out/linux" && ctest -j 2 --timeout 1200 --output-on-failure -R "$tests" -E 'program-shape') ||
        failed="$failed $program"
    env -u VELMORA_TEST_RUN tests/check-leftovers.sh "$VELMORA_TEST_RUN" || failed="$failed $program-leftovers"
    unset GCOV_PREFIX GCOV_PREFIX_STRIP GCOV_ERROR_FILE VELMORA_TEST_RUN
    cp "$counts/$program"/*.gcda "$objects"/
    if [ -s "$counts/$program.errors" ]; then
        echo "Runs of the $program program that could not write their counts said:"
        sort "$counts/$program.errors" | uniq -c
    fi
    mkdir -p "$out/$program"
    gcovr --root "$root" --filter "$root/Velmora/" --gcov-executable "$gcov" --object-directory "$objects" \
        --exclude-unreachable-branches --exclude-throw-branches \
        --json-summary "$out/$program.json" --html-details "$out/$program/index.html" "$objects"
    python3 - "$out/$program.json" "$program" >"$out/$program.txt" <<'EOF'
import json, sys
summary = json.load(open(sys.argv[1]))
print(f"{sys.argv[2]} program: lines and branches of Velmora/ that the tests run")
print(f"{'file':32} {'lines':>15} {'branches':>15}")
def share(entry, kind):
    covered, total = entry[kind + '_covered'], entry[kind + '_total']
    return f"{covered}/{total} " + (f"{100 * covered / total:5.1f}%" if total else "    -")
def row(name, entry):
    print(f"{name:32} {share(entry, 'line'):>15} {share(entry, 'branch'):>15}")
for entry in sorted(summary['files'], key=lambda entry: entry['filename']):
    row(entry['filename'], entry)
row('all', summary)
EOF
    python3 - "$out/$program.json" "$root/docs/TESTING.md" "$program" <<'EOF'
import json, re, sys
summary = json.load(open(sys.argv[1]))
def share(entry, kind):
    covered, total = entry[kind + '_covered'], entry[kind + '_total']
    if total == 0:
        return 'none'
    percent = '100' if covered == total else f'{100 * covered / total:.1f}'
    return f'{covered}/{total} ({percent}%)'
rows = ['| file | lines | branches |', '|---|---|---|']
for entry in sorted(summary['files'], key=lambda entry: entry['filename']):
    name = entry['filename'].removeprefix('Velmora/')
    rows.append(f"| `{name}` | {share(entry, 'line')} | {share(entry, 'branch')} |")
rows.append(f"| all | {share(summary, 'line')} | {share(summary, 'branch')} |")
document = open(sys.argv[2]).read()
begin, end = f'<!-- coverage: {sys.argv[3]} -->', f'<!-- end of coverage: {sys.argv[3]} -->'
pattern = re.compile(re.escape(begin) + '.*?' + re.escape(end), re.S)
if not pattern.search(document):
    sys.exit(f'{sys.argv[2]} has no place for the table of the {sys.argv[3]} program')
document = pattern.sub(lambda _: begin + '\n' + '\n'.join(rows) + '\n' + end, document)
open(sys.argv[2], 'w').write(document)
EOF
    cat "$out/$program.txt"
    echo "Each line with its counts: $out/$program/index.html"
}

run_under_wine=$out/linux/run-under-wine.sh
if [ "$which" != windows ]; then
    measure linux "$out/linux/CMakeFiles/Velmora.dir/Velmora" "" gcov '^linux\.'
fi
if [ "$which" != linux ]; then
    # Under Wine the counts' path is a Windows path: the drive Z: is the Linux root.
    measure windows "$out/windows/CMakeFiles/Velmora.dir/Velmora" "Z:" i686-w64-mingw32-gcov-win32 '^windows\.'
    "$run_under_wine" --stop >/dev/null 2>&1 || true
fi
if [ -n "$failed" ]; then
    echo "Some tests failed in the builds with counts:$failed (their names are above)." >&2
    exit 1
fi
