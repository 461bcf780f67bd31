#!/usr/bin/env bash
# Runs the FC block benchmark, then the tensor-parallel one on 2 ranks of this
# machine (each with half the kernel threads unless RYX_HW_THREADS is set).
# Usage: bench/blocks/fc_block/run.sh [BUILD_DIR] [--rounds=N]
set -euo pipefail
build=${1:-build}
shift || true
"$build/bin/fc_block_bench" "$@"
echo
export OMPI_MCA_btl=self,vader OMPI_MCA_pml=ob1 OMPI_MCA_oob_tcp_if_include=lo
export RYX_HW_THREADS=${RYX_HW_THREADS:-$(( $(nproc) / 2 ))}
mpirun -np 2 --allow-run-as-root --oversubscribe --bind-to none "$build/bin/fc_parallel_bench" "$@" |
  grep -v '^use fc all reduce kernel$'
