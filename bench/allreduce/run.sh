#!/usr/bin/env bash
# Runs the all-reduce benchmark on 2 and on 4 ranks of this machine.
# Usage: bench/allreduce/run.sh [BUILD_DIR] [benchmark arguments...]
set -euo pipefail
build=${1:-build}
shift || true
export OMPI_MCA_btl=self,vader OMPI_MCA_pml=ob1 OMPI_MCA_oob_tcp_if_include=lo
for np in 2 4; do
  mpirun -np "$np" --allow-run-as-root --oversubscribe --bind-to none "$build/bin/allreduce_bench" "$@"
  echo
done
