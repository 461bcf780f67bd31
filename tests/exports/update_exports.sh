#!/usr/bin/env bash
# Prints the demangled exports of a built library that match a pattern, to
# write or review one family's export list. Every line must be an
# instantiation the library is meant to export.
# Usage: update_exports.sh LIBRARY [EXTENDED-REGEX]
set -euo pipefail
lib=$1 pattern=${2:-.}
nm -D --defined-only "$lib" | awk '{print $NF}' | c++filt | LC_ALL=C sort -u | grep -E "$pattern"
