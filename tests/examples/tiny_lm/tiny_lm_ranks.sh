#!/usr/bin/env bash
# tiny_lm_ranks.sh TINY_LM PYTHON LAYERS WORKDIR MPIEXEC [MPI FLAGS...]: two
# tensor-parallel ranks give the one-rank run's logits within the tolerance,
# with DMT_FC_ALL_REDUCE unset and "1".
set -euo pipefail
tiny_lm=$1 python=$2 layers=$3 work=$4 mpiexec=$5
shift 5
rm -rf "$work" && mkdir -p "$work"
here=$(dirname "$0")
"$tiny_lm" --make-weights "$work/model.tlm" --seed 1 --n-layers "$layers"
"$tiny_lm" --weights "$work/model.tlm" --dump "$work/one" --no-check
for fused in unset 1; do
  if [ "$fused" = unset ]; then unset DMT_FC_ALL_REDUCE; else export DMT_FC_ALL_REDUCE=1; fi
  "$mpiexec" -np 2 "$@" "$tiny_lm" --weights "$work/model.tlm" --ranks 2 --dump "$work/two_$fused"
  echo "DMT_FC_ALL_REDUCE $fused:"
  "$python" "$here/compare_logits.py" "$work/one" "$work/two_$fused"
done
