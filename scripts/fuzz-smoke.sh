#!/usr/bin/env bash
# Builds the `fuzz` preset and runs each libFuzzer target (one per fuzz/*.cpp) for
# FUZZ_SECONDS seconds (default 20) on its own corpus in build/fuzz-corpus/<name>/, which
# grows from run to run and is never committed. Committed seeds in fuzz/corpus/<name>/, when
# present, are read as well. Crash inputs land in build/fuzz-artifacts/, logs in
# build/fuzz-logs/. Skips with a message when clang or its libFuzzer runtime is missing
# (scripts/install-deps.sh --fuzz installs them) or when there are no targets.
#
# Usage: scripts/fuzz-smoke.sh [target ...]        (default: every fuzz/*.cpp)
#        FUZZ_SECONDS=600 scripts/fuzz-smoke.sh    (a longer run by hand)
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"

seconds=${FUZZ_SECONDS:-20}
jobs=${JOBS:-$(nproc)}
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

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

# A sanitizer finding fails the run instead of scrolling past in the log. The targets are
# built not to recover, and halt_on_error=1 goes last in whatever options the environment
# already sets (the last setting of an option wins), so no setting can let a finding pass.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}:halt_on_error=1"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}halt_on_error=1"
mkdir -p build/fuzz-artifacts build/fuzz-logs

passed=0
failed=()
for name in "${targets[@]}"; do
    binary="build/fuzz/fuzz/$name"
    if [[ ! -x "$binary" ]]; then
        log "$name: no such target ($binary)"
        failed+=("$name")
        continue
    fi
    corpus="build/fuzz-corpus/$name"
    mkdir -p "$corpus"
    corpora=("$corpus")
    [[ -d "fuzz/corpus/$name" ]] && corpora+=("fuzz/corpus/$name")
    logfile="build/fuzz-logs/$name.log"

    if "$binary" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="build/fuzz-artifacts/$name-" "${corpora[@]}" >"$logfile" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logfile" | tail -n 1)
        files=$(find "$corpus" -type f | wc -l)
        log "$name: ${runs:-?} runs in ${seconds} s, corpus of $files input(s)"
        passed=$((passed + 1))
    else
        log "$name: FAILED (log: $logfile)"
        tail -n 60 "$logfile"
        failed+=("$name")
    fi
done

echo "fuzz-smoke: $passed target(s) ran clean, ${#failed[@]} crashed"
if ((${#failed[@]} > 0)); then
    log "failed: ${failed[*]}"
    exit 1
fi
