#!/bin/sh
# The demo, as a new user runs it in a terminal of 80 columns: every line it shows fits, so that none
# wraps, and it ends well.
#   check-demo.sh SOURCE-FOLDER PROGRAM
set -eu
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$1/tools/demo.sh" "$2" </dev/null >"$output" 2>&1
# The scratch copy lies in TMPDIR, whose name is the machine's, not the demo's: it is measured as
# /tmp, where a player's lies.
temporary=${TMPDIR:-/tmp}
temporary=${temporary%/}
tr -d '\r' <"$output" | awk -v temporary="$temporary" '{ at = index($0, temporary)
    if (temporary != "/tmp" && at > 0) $0 = substr($0, 1, at - 1) "/tmp" substr($0, at + length(temporary)) }
    1' | awk 'length($0) > 80 { print "line " NR " has " length($0) " columns: " $0; wide = 1 }
    END { exit wide }'
echo "$(wc -l <"$output") lines, each within 80 columns"
