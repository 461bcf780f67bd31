#!/usr/bin/env bash
# Sets everything up, builds, and serves the tiny_lm example model: its
# prompts prefilled and decoded through the paged-attention layers on the
# simulated RYX3 device, checked against the same run on a CPU context.
# Writes the model file build/tiny_lm.tlm (seed 1) when it is missing. Extra
# arguments go to tiny_lm (for example --sample or --prompts 8).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh tiny_lm
[ -f build/tiny_lm.tlm ] || build/bin/tiny_lm --make-weights build/tiny_lm.tlm --seed 1
exec build/bin/tiny_lm --weights build/tiny_lm.tlm "$@"
