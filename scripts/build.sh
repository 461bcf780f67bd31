#!/usr/bin/env bash
# Configures and builds into build/ (warnings are errors): everything, or the
# targets named as arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVALTRA_WERROR=ON
cmake --build build ${1:+--target "$@"}
