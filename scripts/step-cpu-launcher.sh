#!/usr/bin/env bash
# Compiler and linker launcher that records the CPU seconds of every build
# step, for measuring a build on a shared, loaded machine where the wall
# times of .ninja_log mislead. Appends one line per step to $ULVOX_STEP_LOG
# (default: build/step-cpu.log of the checkout): wall, user and system
# seconds, the largest resident size in KiB, and the step's output file.
# scripts/step-cpu-summary.py sums the log by target and lists the slowest
# steps.
#
# Usage (a cold tree, ccache off):
#   ULVOX_STEP_LOG=/tmp/dev-steps.log cmake --preset dev -DULVOX_CCACHE=OFF \
#     -DCMAKE_CXX_COMPILER_LAUNCHER=$PWD/scripts/step-cpu-launcher.sh \
#     -DCMAKE_C_COMPILER_LAUNCHER=$PWD/scripts/step-cpu-launcher.sh \
#     -DCMAKE_CXX_LINKER_LAUNCHER=$PWD/scripts/step-cpu-launcher.sh
#   ULVOX_STEP_LOG=/tmp/dev-steps.log cmake --build --preset dev -j 2
#   scripts/step-cpu-summary.py /tmp/dev-steps.log
set -euo pipefail
repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
output=""
previous=""
for argument in "$@"; do
    [[ $previous == "-o" ]] && output=$argument
    previous=$argument
done
exec /usr/bin/time -f "%e	%U	%S	%M	$output" -a -o "${ULVOX_STEP_LOG:-$repo_root/build/step-cpu.log}" "$@"
