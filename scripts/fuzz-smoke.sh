#!/usr/bin/env bash
# Builds the fuzz tree and runs each libFuzzer target (one per fuzz/*.cpp) on its own
# corpus in build/fuzz-corpus/<name>/, which grows from run to run and is never committed.
# Committed seeds in fuzz/corpus/<name>/ and past crashing inputs in fuzz/regressions/<name>/
# are read as well. Crash inputs land in build/fuzz-artifacts/, logs in build/fuzz-logs/.
# Skips with a message when clang or its libFuzzer runtime is missing (scripts/install-deps.sh
# --fuzz installs them) or when there are no targets.
#
# Time is bounded as a whole, however many targets there are: up to JOBS targets run at once
# (default: all cores), in rounds, and FUZZ_BUDGET_SECONDS (default 200) is the fuzzing time
# of all rounds together: each target runs FUZZ_BUDGET_SECONDS / rounds seconds (at least 1),
# where rounds = targets / JOBS, rounded up. FUZZ_SECONDS sets each target's time instead,
# for longer runs by hand; the fuzzing time is then FUZZ_SECONDS times the rounds. Building
# the tree and a few seconds per round to start the targets come on top of either.
#
# The smoke tree (preset `fuzz`) builds unoptimised, so the test command stays within its
# build budget; FUZZ_PRESET=fuzz-deep builds and runs the optimised tree instead, for long
# runs by hand. FUZZ_PRESET=fuzz-app (`make fuzz-app`) builds and runs the opt-in tree of the
# targets that stand on the encrypted history and the message service, which the smoke tree
# leaves out: it builds the application's libraries a second time.
#
# The test trees run every target too, as replay programs inside ctest (label
# fuzz-replay): seeds, regressions and cheap mutations without coverage; this
# tree is for coverage-guided runs by hand (`make fuzz`).
#
# Usage: scripts/fuzz-smoke.sh [target ...]               (default: every target the tree builds; named
#                                                          targets are the only ones built)
#        FUZZ_SECONDS=600 JOBS=4 FUZZ_PRESET=fuzz-deep scripts/fuzz-smoke.sh   (a longer run)
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"

jobs=${JOBS:-$(nproc)}
preset=${FUZZ_PRESET:-fuzz}
[[ $preset == fuzz || $preset == fuzz-deep || $preset == fuzz-app ]] ||
    { echo "fuzz-smoke: FUZZ_PRESET is fuzz, fuzz-deep or fuzz-app" >&2; exit 2; }
budget=${FUZZ_BUDGET_SECONDS:-200}
log() { echo "fuzz-smoke: $*"; }

targets=("$@")
if ((${#targets[@]} == 0)); then
    shopt -s nullglob
    for source in fuzz/*.cpp; do
        targets+=("$(basename "$source" .cpp)")
    done
    shopt -u nullglob
fi
if ((${#targets[@]} == 0)); then
    log "no fuzz targets (fuzz/*.cpp): nothing to run"
    exit 0
fi
((jobs >= 1)) || jobs=1
if [[ -n ${FUZZ_SECONDS:-} ]]; then
    seconds=$FUZZ_SECONDS
else
    rounds=$(((${#targets[@]} + jobs - 1) / jobs))
    seconds=$((budget / rounds))
    ((seconds >= 1)) || seconds=1
fi

if ! command -v clang++ >/dev/null; then
    log "clang++ not found: skipping ${#targets[@]} target(s) (scripts/install-deps.sh --fuzz installs it)"
    exit 0
fi
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe_dir/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe_dir/probe.cpp" -o "$probe_dir/probe" >/dev/null 2>&1; then
    log "clang's libFuzzer runtime is missing: skipping (scripts/install-deps.sh --fuzz installs it)"
    exit 0
fi

cmake --preset "$preset" >/dev/null
if (($# == 0)) && [[ -f "build/$preset/fuzz/targets.txt" ]]; then
    # Every target the tree builds: those that run only as replay programs
    # in the test trees (fuzz/CMakeLists.txt) have no executable here.
    mapfile -t targets < <(grep -v '^$' "build/$preset/fuzz/targets.txt")
    if [[ -z ${FUZZ_SECONDS:-} ]]; then
        rounds=$(((${#targets[@]} + jobs - 1) / jobs))
        seconds=$((budget / rounds))
        ((seconds >= 1)) || seconds=1
    fi
fi
if (($# > 0)) || [[ $preset == fuzz-app ]]; then
    # Named targets (and always in the application's tree, which declares
    # every library of the application): only they and what they link are
    # built.
    cmake --build --preset "$preset" -j "$jobs" --target "${targets[@]}"
else
    cmake --build --preset "$preset" -j "$jobs"
fi

# A sanitizer finding fails the run instead of scrolling past in the log. The targets are
# built not to recover, and halt_on_error=1 goes last in whatever options the environment
# already sets (the last setting of an option wins), so no setting can let a finding pass.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}:halt_on_error=1"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}halt_on_error=1"
mkdir -p build/fuzz-artifacts build/fuzz-logs
# Artifacts newer than this are this run's.
run_stamp="$probe_dir/run-started"
touch "$run_stamp"
log "${#targets[@]} target(s), ${seconds} s each, ${jobs} at a time"

# The application's targets run each input over a real history, so their inputs reach tens
# of thousands of features: libFuzzer's entropic schedule, weighing them after every run, took
# two thirds of each run's time there.
extra_flags=()
[[ $preset == fuzz-app ]] && extra_flags+=(-entropic=0)

# Runs one target; its exit status is the fuzzer's.
run_target() {
    local name=$1
    local corpus="build/fuzz-corpus/$name"
    mkdir -p "$corpus"
    local corpora=("$corpus")
    [[ -d "fuzz/corpus/$name" ]] && corpora+=("fuzz/corpus/$name")
    [[ -d "fuzz/regressions/$name" ]] && corpora+=("fuzz/regressions/$name")
    "build/$preset/fuzz/$name" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 "${extra_flags[@]}" \
        -artifact_prefix="build/fuzz-artifacts/$name-" "${corpora[@]}" >"build/fuzz-logs/$name.log" 2>&1
}

# One line per target, in the order given: runs, coverage and features of the run.
report() {
    local name=$1 logfile="build/fuzz-logs/$1.log"
    local runs done_line
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logfile" | tail -n 1)
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$logfile" | tail -n 1 || true)
    local cov ft
    cov=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' <<<"$done_line")
    ft=$(sed -n 's/.* ft: \([0-9]*\) .*/\1/p' <<<"$done_line")
    log "$name: ${runs:-?} runs in ${seconds} s, coverage ${cov:-?}, features ${ft:-?}, corpus of $(find "build/fuzz-corpus/$name" -type f | wc -l) input(s)"
}

declare -A pids=()
missing=()
for name in "${targets[@]}"; do
    if [[ ! -x "build/$preset/fuzz/$name" ]]; then
        log "$name: no such target (build/$preset/fuzz/$name)"
        missing+=("$name")
        continue
    fi
    while (($(jobs -rp | wc -l) >= jobs)); do
        wait -n || true
    done
    run_target "$name" &
    pids[$name]=$!
done

passed=0
failed=("${missing[@]}")
for name in "${targets[@]}"; do
    [[ -n ${pids[$name]:-} ]] || continue
    if wait "${pids[$name]}"; then
        report "$name"
        passed=$((passed + 1))
    else
        log "$name: FAILED (log: build/fuzz-logs/$name.log)"
        tail -n 60 "build/fuzz-logs/$name.log"
        failed+=("$name")
    fi
done

# What a failure needs to be reproduced goes last, where a shortened log still
# shows it: the finding, its first frames, and the input itself (libFuzzer
# prints small inputs as Base64; `base64 -d` gives the file to replay).
for name in "${failed[@]}"; do
    logfile="build/fuzz-logs/$name.log"
    [[ -f $logfile ]] || continue
    log "$name: the finding"
    grep -E '==ERROR|ERROR: libFuzzer|ALARM|SUMMARY|^ +#[0-9] 0x|^MS:|Test unit written|^Base64:' "$logfile" | head -n 30 || true
    # Larger inputs, compressed: `base64 -d | gunzip` gives the file back.
    while IFS= read -r artifact; do
        packed=$(gzip -9c "$artifact" | base64 -w0)
        if ((${#packed} <= 8192)); then
            log "$(basename "$artifact") as gzip+base64: $packed"
        else
            log "$(basename "$artifact"): $(stat -c %s "$artifact") bytes, too large to print"
        fi
    done < <(find build/fuzz-artifacts -maxdepth 1 -type f -name "$name-*" -newer "$run_stamp")
done
echo "fuzz-smoke: $passed target(s) ran clean, ${#failed[@]} failed"
if ((${#failed[@]} > 0)); then
    log "failed: ${failed[*]}"
    exit 1
fi
