// The residual add and RMS norm of a tensor-parallel layer, sequence
// parallel: every rank enters with its partial sums of all m rows (input0);
// a reduce-scatter leaves each rank the summed rows of its own slice of
// real_m = ceil(m / mp_size) rows, the rank adds its slice of the residual
// (input1), RMS-normalises the slice with the float weight, writes the
// slice's sum into its slice of z_add (when given), and an all-gather gives
// every rank the whole normalised output.
//
//   count = real_m * n elements per rank, slice r = elements [r * count,
//   (r + 1) * count)
//   output (every rank, rows [0, real_m * mp_size)) = RMS norm of (S + input1)
//   z_add (slice of this rank only) = S + input1, S = the sum over the ranks
//   input0 (with mp_size > 1): its first count elements hold this rank's
//   slice of S afterwards
//
// input0, input1, output and z_add hold mp_size * count elements (rows past
// m when m is not a multiple of mp_size); weight holds n floats. mp_size is
// at least 1 and 0 <= local_rank < mp_size; with mp_size > 1 it is the size
// of the context's communicator and the slice is the communicator's rank's
// (the one the reduce-scatter delivers). Every rank makes the same call;
// the tests that refuse a call come before any collective and give the same
// answer on every rank, so that all refuse together.
//
// Returns 0; every failure throws (check, this source and a line below; the
// element-type tests the tensor header; a failed collective check_vocl).
// The work is enqueued on the context's stream (the collectives on the
// stream of the process-wide Distribution).
// T: bfloat16, float, float16.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename T>
DMT_EXPORT int dmt_add_rmsnorm_parallel_block(DMTContext* xctx, Tensor* input0,
                                              const Tensor* input1, const Tensor* weight,
                                              float eps, int64_t mp_size, int64_t local_rank,
                                              Tensor* output, Tensor* z_add);

namespace add_rmsnorm_parallel_line {
constexpr int kRank = 27;     // input0 has fewer than two dimensions
constexpr int kRanks = 29;    // mp_size < 1, local_rank outside it, or not the communicator's size
constexpr int kBuffers = 31;  // a buffer smaller than mp_size slices, a size that overflows
constexpr int kNorm = 64;     // add_rms_layer_norm failed
}  // namespace add_rmsnorm_parallel_line

}  // namespace quarn::ryx::dmtblock
