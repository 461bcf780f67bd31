#!/usr/bin/env bash
# Sets everything up, builds and runs opcheck: every operator on a CPU context
# and on the simulated RYX3 device, compared, with the device's throughput.
# Extra arguments go to opcheck (for example --perf).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh opcheck
exec build/bin/opcheck "$@"
