#!/usr/bin/env bash
# Prints the slowest compile steps of a build folder and the total seconds
# spent compiling, read from Ninja's log of the last build of each output.
# Wall seconds per step, not CPU: on a quiet machine they are the same.
#
# Usage: scripts/build-times.sh [build folder] [count]   (default: build/dev 15)
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo_root/build/dev}
count=${2:-15}
log="$build/.ninja_log"
if [[ ! -f "$log" ]]; then
    echo "build-times: no $log (build the folder first)" >&2
    exit 1
fi

# .ninja_log v5: start ms, end ms, mtime, output, command hash. A rebuilt
# output appears again further down; the last line of an output counts.
# Compile steps are the object files (.o) the build still makes: outputs of
# an earlier configuration (say, before unity batches) stay in the log and
# are left out, as are links and generators.
current=$(mktemp)
trap 'rm -f "$current"' EXIT
ninja -C "$build" -t targets all | sed -n 's/^\(.*\.o\): .*/\1/p' >"$current"
awk -F '\t' -v count="$count" '
    FNR == NR { made[$0] = 1; next }
    /^#/ { next }
    ($4 in made) { duration[$4] = ($2 - $1) / 1000.0 }
    END {
        for (output in duration) {
            if (output ~ /\.o$/) {
                total += duration[output]
                steps++
                printf "%9.1f s  %s\n", duration[output], output | "sort -rn | head -n " count
            }
        }
        close("sort -rn | head -n " count)
        printf "%d compile steps, %.0f s in total (%.1f min)\n", steps, total, total / 60
    }' "$current" "$log"
