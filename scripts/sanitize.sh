#!/usr/bin/env bash
# Builds with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ the libraries and the test programs labelled cpu and probe
# (every test that runs the operators on CPU contexts, and the bad-call
# probe), nothing else, then runs those tests. The libraries are built with
# warnings as errors, so this is also the tree's clang build; their coverage
# instrumentation serves scripts/fuzz.sh, which uses the same build.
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
#   - Context.AFullL3WindowLeavesTheContextWithoutL3, which fills the whole
#     96 MiB L3 window: here the window keeps 32 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-sanitize

configure() {
  scripts/setup.sh
  local rt
  rt=$(dirname "$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)")
  local cflags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined"
  cflags+=" -fno-omit-frame-pointer -shared-libasan"
  local lflags="-fsanitize=address,undefined -shared-libasan -Wl,-rpath,$rt"
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVALTRA_WERROR=ON -DVALTRA_BUILD_BENCH=OFF -DVALTRA_BUILD_FUZZ=ON -DVALTRA_OPTIMIZE=-O1 \
    -DVALTRA_TEST_OPTIMIZE=-O0 \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$lflags" -DCMAKE_SHARED_LINKER_FLAGS="$lflags" >/dev/null
}

# The sanitizers' settings, for the build too (its test discovery runs the
# programs).
export ASAN_OPTIONS=protect_shadow_gap=0:detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}
export RYX_ASAN_ARENAS=1 RYXAPI_L3_SIZE=8M

configure
[ "${1:-}" = "--configure" ] && exit 0

labels=()
for label in cpu probe; do
  ninja -C "$build" -t targets all | grep -q "^tests_$label:" && labels+=("$label")
done
targets=(libraries "${labels[@]/#/tests_}")
cmake --build "$build" --target "${targets[@]}"
pattern="^($(IFS='|'; echo "${labels[*]}"))\$"
excluded='^Context\.AFullL3WindowLeavesTheContextWithoutL3$'
ctest --test-dir "$build" -L "$pattern" -E "$excluded" --output-on-failure -j "$(nproc)"
