#!/usr/bin/env bash
# Runs the tests of a built tree N times each, in random order, while a CPU
# load as large as the machine's core count runs beside them, and prints
# every test that ever failed with the output of its first failure. A test
# that fails only now and then has a fault in the code or in the test: this
# is how such faults are found before a busy CI machine finds them.
#
# Usage: scripts/test-repeat.sh [options] N [-- ctest arguments...]
#   N                 runs per test; a test stops repeating at its first failure
#   --preset NAME     the build tree build/NAME (default: dev)
#   -R REGEX          only the tests whose names match (as ctest -R)
#   -j JOBS           tests run at once (default: the core count)
#   --load WORKERS    CPU load workers beside the tests (default: the core count; 0: none)
#   --log FILE        the whole ctest output (default: a file under /tmp)
#   -h, --help        this help, and nothing else
# Exits 0 when no test failed, 1 when one did, 2 on a usage error.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cores=$(nproc)
preset=dev
filter=
jobs=$cores
load=$cores
log=
runs=
extra=()

# The help is the comment block above, up to its first line of code: read by
# its shape rather than by line numbers, so that it never runs into the code.
usage() { awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; }
fail_usage() {
    echo "test-repeat: $*" >&2
    exit 2
}

while (($#)); do
    case "$1" in
        --preset) preset=${2:?--preset needs a name}; shift 2 ;;
        -R) filter=${2:?-R needs a regular expression}; shift 2 ;;
        -j) jobs=${2:?-j needs a number}; shift 2 ;;
        -j*) jobs=${1#-j}; shift ;;
        --load) load=${2:?--load needs a number}; shift 2 ;;
        --log) log=${2:?--log needs a file}; shift 2 ;;
        -h | --help) usage; exit 0 ;;
        --) shift; extra=("$@"); break ;;
        -*) fail_usage "unknown option '$1' (try --help)" ;;
        *)
            [[ -z "$runs" ]] || fail_usage "one run count only"
            runs=$1
            shift
            ;;
    esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || fail_usage "give the number of runs per test (try --help)"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || fail_usage "-j needs a positive number"
[[ "$load" =~ ^[0-9]+$ ]] || fail_usage "--load needs a number"

tree="$repo_root/build/$preset"
[[ -f "$tree/CTestTestfile.cmake" ]] || fail_usage "no built tree in ${tree#"$repo_root"/} (cmake --preset $preset && cmake --build build/$preset)"
[[ -n "$log" ]] || log=$(mktemp "/tmp/test-repeat-$preset-XXXXXX.log")

load_pid=
stop_load() {
    if [[ -n "$load_pid" ]]; then
        kill -- "-$load_pid" 2>/dev/null || kill "$load_pid" 2>/dev/null || true
        wait "$load_pid" 2>/dev/null || true
        load_pid=
    fi
}
trap stop_load EXIT
trap 'exit 130' INT TERM

if ((load > 0)); then
    command -v stress-ng >/dev/null || fail_usage "stress-ng is missing (scripts/install-deps.sh installs it)"
    # Its own process group, so that stopping it stops every worker.
    setsid stress-ng --cpu "$load" --cpu-method all --quiet >/dev/null 2>&1 &
    load_pid=$!
fi

ctest_args=(--test-dir "$tree" --repeat "until-fail:$runs" --schedule-random -j "$jobs" --output-on-failure
    --no-tests=error)
[[ -z "$filter" ]] || ctest_args+=(-R "$filter")
ctest_args+=("${extra[@]}")

echo "test-repeat: ${runs} run(s) per test in build/$preset, $jobs at once, beside $load load worker(s)${filter:+, tests matching '$filter'}"
start=$(date +%s)
status=0
ctest "${ctest_args[@]}" >"$log" 2>&1 || status=$?
stop_load
elapsed=$(($(date +%s) - start))

# ctest prints a failing test's output right after its result line; with
# until-fail a test runs no more after its first failure, so that block is
# the first failure.
python3 - "$log" <<'EOF'
import re
import sys

lines = open(sys.argv[1], encoding="utf-8", errors="replace").read().splitlines()
# "  12/345 Test #67: Suite.Case ....   Passed  0.10 sec"; the repeated runs
# leave out the count, and parameterised cases carry a "  # GetParam()" note
# whose dump ctest may cut with "...": the outcome follows the last dots.
result = re.compile(r"^\s*(?:\d+/\d+ )?Test\s+#(\d+): (.*) \.{3,}\s*(.*)$")
ends = re.compile(r"^\s*Start\s+\d+: |^The following tests|^Errors while running CTest|^\d+% tests passed")
names = {}
blocks = {}
current = None
for line in lines:
    match = result.match(line)
    if match:
        number, name, outcome = match.groups()
        names[number] = name.split("  # ")[0]
        current = None
        # A skipped case (a child test that only runs under its parent) did not fail.
        if not outcome.lstrip("*").startswith(("Passed", "Skipped")) and number not in blocks:
            blocks[number] = [line.strip()]
            current = number
    elif ends.match(line):
        current = None
    elif current is not None:
        blocks[current].append(line)

summary = next((line for line in lines if re.match(r"^\d+% tests passed", line)), None)
if summary:
    print(summary)
elif not blocks:
    # ctest stopped before its closing count, as when the tree is rebuilt
    # under it and a test program is missing: that proves nothing.
    print("the run did not finish; its last lines:")
    for line in lines[-15:]:
        print(line)
    sys.exit(1)
if not blocks:
    print("no test failed")
    sys.exit(0)
print(f"{len(blocks)} test(s) failed at least once:")
for number in blocks:
    print(f"  {names[number]}")
limit = 80
for number, block in blocks.items():
    print(f"\n=== {names[number]}: first failure")
    for line in block[:limit]:
        print(line)
    if len(block) > limit:
        print(f"... {len(block) - limit} more line(s) in the log")
EOF
echo "test-repeat: ${elapsed} s; the whole output is in $log"
((status == 0)) || exit 1
