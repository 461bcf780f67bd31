#!/usr/bin/env bash
# Builds with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ the libraries, the test programs labelled cpu and probe
# (every test that runs the operators on CPU contexts, and the bad-call
# probe) and the fuzz target, nothing else, then runs those tests. The
# libraries are built with warnings as errors, so this is also the tree's
# clang build. The libraries compile at -O1 (the sources outside the fuzz
# target's coverage list at -O0, through scripts/sanitize_compile.sh, the
# build's compiler launcher) and the tests at -O0, which keeps the build
# within CI's time; the operators the fuzz target calls
# carry the coverage instrumentation that scripts/fuzz.sh, which uses the
# same build, needs (tests/fuzz/coverage.txt). Of the kernels compiled once
# per instruction set, the tests here run only the copy this machine runs:
# the other copies (valtra's, the GEMM's, the collectives' and the flash
# attention's) are compiled by clang with warnings as errors but without the
# sanitizers, which took most of the build's time (VALTRA_PLAIN_IDLE_ISAS).
#
#   scripts/sanitize.sh               build and run the tests
#   scripts/sanitize.sh --configure   only configure build-sanitize/ (for fuzz.sh)
#
# The simulated device's memory lies at the device's own addresses, inside
# the sanitizer's shadow gap. The run leaves the gap unprotected
# (protect_shadow_gap=0: the sanitizer then maps the gap's own shadow, which
# the arenas may use) and sets RYX_ASAN_ARENAS=1, which makes the runtime map
# its arenas over that memory, each cut short where it would hold the shadow
# of an arena: the RYX3 L3 window keeps its first 32 MiB (each context takes
# RYXAPI_L3_SIZE=8M of it here), the RYX2 global memory its first 2 GiB. So
# the device halves of these tests run too.
#
# What does not run here:
#   - tests outside the two labels: the runtime's own tests (they check the
#     arenas' full sizes), the GEMM, attention and convolution libraries, the
#     blocks and layers, the MPI tests, opcheck and the examples, which the
#     full build's test run covers;
#   - the export-list and install tests, which check the release build;
#   - the sweeps that run every case of the operator table on the host and
#     on the device (device_vs_host and its runs under other numeric modes):
#     under the sanitizers they take 7 to 14 times their release time,
#     beyond CI's time, so neither their program nor the case tables it
#     links are compiled here; the full build's test run checks them, and
#     the operators' own tests, which run here, take both paths through the
#     same code;
#   - Context.AFullL3WindowLeavesTheContextWithoutL3, which fills the whole
#     96 MiB L3 window, and RegionValidity.AddressMapTable, which checks
#     ranges at the top of that window: here the window keeps 32 MiB.
#
# Leaks are checked at every test's exit; the probe rows that start the MPI
# library leave what it allocates out of the check (it keeps blocks past
# its finalize, in components it has unloaded).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-sanitize

configure() {
  scripts/setup.sh
  local rt
  rt=$(dirname "$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)")
  local cflags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined"
  cflags+=" -fsanitize-coverage-allowlist=$PWD/tests/fuzz/coverage.txt"
  cflags+=" -fno-omit-frame-pointer -shared-libasan"
  local lflags="-fsanitize=address,undefined -shared-libasan -Wl,-rpath,$rt"
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER_LAUNCHER="$PWD/scripts/sanitize_compile.sh" \
    -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/sanitize_compile.sh" \
    -DVALTRA_WERROR=ON -DVALTRA_BUILD_BENCH=OFF -DVALTRA_BUILD_FUZZ=ON -DVALTRA_OPTIMIZE=-O1 \
    -DVALTRA_TEST_OPTIMIZE=-O0 -DVALTRA_PLAIN_IDLE_ISAS=ON \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$lflags" -DCMAKE_SHARED_LINKER_FLAGS="$lflags" >/dev/null
}

# The sanitizers' settings, for the build too (its test discovery runs the
# programs).
export ASAN_OPTIONS=protect_shadow_gap=0:detect_leaks=1:abort_on_error=0:allocator_may_return_null=1:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}
export RYX_ASAN_ARENAS=1 RYXAPI_L3_SIZE=8M
# The coverage allowlist changes the objects without changing a command
# line: a compiler cache must hash it too.
export CCACHE_EXTRAFILES=$PWD/tests/fuzz/coverage.txt${CCACHE_EXTRAFILES:+:$CCACHE_EXTRAFILES}

configure
[ "${1:-}" = "--configure" ] && exit 0

labels=()
# The target list is read whole first: grep -q at the end of a pipe stops
# reading at its first match, and under pipefail the writer's broken pipe
# then made the test fail, so a label could be left out at random.
all_targets=$(ninja -C "$build" -t targets all)
for label in cpu probe; do
  grep -q "^tests_$label:" <<<"$all_targets" && labels+=("$label")
done
# The fuzz target too, so that one build step compiles everything.
targets=(libraries "${labels[@]/#/tests_}" index_arrays_fuzz)
cmake --build "$build" --target "${targets[@]}"
pattern="^($(IFS='|'; echo "${labels[*]}"))\$"
excluded='device_vs_host|^Context\.AFullL3WindowLeavesTheContextWithoutL3$|^RegionValidity\.AddressMapTable$'
ctest --test-dir "$build" -L "$pattern" -E "$excluded" --output-on-failure -j "$(nproc)"
