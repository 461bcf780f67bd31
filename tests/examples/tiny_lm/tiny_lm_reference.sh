#!/usr/bin/env bash
# tiny_lm_reference.sh TINY_LM PYTHON LAYERS WORKDIR: the float64 numpy
# reference of tiny_lm_reference.py against a dumped default run.
set -euo pipefail
tiny_lm=$1 python=$2 layers=$3 work=$4
rm -rf "$work" && mkdir -p "$work"
"$tiny_lm" --make-weights "$work/model.tlm" --seed 1 --n-layers "$layers"
"$tiny_lm" --weights "$work/model.tlm" --dump "$work/dump" --no-check
"$python" "$(dirname "$0")/tiny_lm_reference.py" "$work/model.tlm" "$work/dump"
