#!/usr/bin/env bash
# Builds the libFuzzer target over the operators that take index arrays
# (sequence offsets, expert row counts) on CPU contexts, in the sanitizers'
# build of scripts/sanitize.sh, and runs it for the given seconds (default
# 60). A finding stops the run with its input saved in build-sanitize/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/sanitize.sh --configure
export ASAN_OPTIONS=protect_shadow_gap=0:verify_asan_link_order=0:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}
# The coverage allowlist changes the objects without changing a command
# line: a compiler cache must hash it too.
export CCACHE_EXTRAFILES=$PWD/tests/fuzz/coverage.txt${CCACHE_EXTRAFILES:+:$CCACHE_EXTRAFILES}
cmake --build build-sanitize --target index_arrays_fuzz
mkdir -p build-sanitize/fuzz/corpus
# The operators' refusals print one report line each: standard error is
# closed for the run, the sanitizers' findings still reach the saved input.
build-sanitize/bin/index_arrays_fuzz -max_total_time="$seconds" -close_fd_mask=2 \
  -artifact_prefix=build-sanitize/fuzz/ build-sanitize/fuzz/corpus
