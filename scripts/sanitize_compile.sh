#!/bin/sh
# The sanitizer build's compiler launcher (scripts/sanitize.sh sets it):
# compiles a source outside tests/ at -O0 unless the fuzz target's coverage
# list names it, through ccache where there is one. Under the sanitizers
# the optimiser took most of the build's time, on code that the tests run
# once over small cases; the operators the fuzz target calls keep the
# build's level, which its rate of runs needs (at -O0 it ran an eighth as
# many inputs a second). The source follows -c on CMake's compile line, and
# the -O0 comes after every other flag, so it is the one that holds.
list=$(dirname "$0")/../tests/fuzz/coverage.txt
src=
prev=
for a in "$@"; do
  [ "$prev" = "-c" ] && src=$a
  prev=$a
done
level=
case "$src" in
  "" | */tests/*) ;;
  *)
    level=-O0
    while read -r line; do
      case "$line" in
        src:*)
          # shellcheck disable=SC2254 # the list's patterns are globs
          case "$src" in ${line#src:}) level= ;; esac
          ;;
      esac
    done <"$list"
    ;;
esac
if command -v ccache >/dev/null 2>&1; then
  exec ccache "$@" $level
fi
exec "$@" $level
