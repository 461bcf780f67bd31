#!/usr/bin/env bash
# Compares the defined dynamic symbols of a shared library, demangled, with the
# lists of what it is meant to export (every *.txt of a directory, or one file).
# Usage: check_exports.sh LIBRARY LIST_OR_DIRECTORY
set -euo pipefail
lib=$1 lists=$2
if [ -d "$lists" ]; then files=("$lists"/*.txt); else files=("$lists"); fi
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | c++filt | LC_ALL=C sort -u)
expected=$(cat "${files[@]}" | grep -v '^#' | grep -v '^$' | LC_ALL=C sort -u)
if ! diff <(echo "$expected") <(echo "$actual"); then
  echo "exports of $(basename "$lib") differ from $lists (< listed only, > exported only)"
  exit 1
fi
echo "$(echo "$actual" | wc -l) exports of $(basename "$lib") match"
