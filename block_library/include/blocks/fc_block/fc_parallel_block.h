// The FC block of projections whose inner dimension k is split over the
// tensor-parallel ranks: each rank multiplies its slice of x by its slice of
// w and o ends up holding the sum over all ranks.
//
// Sizes and operand requirements are dmt_fc_block's (fc_block.h). Scales:
// scale_x (scale_w), when given, is the float scale buffer of x (w), holding
// at least m (n) floats in mode 1; else a non-zero mode of either sign takes
// x's (w's) own pc_scale_. The modes reach the GEMM epilogue unchanged (1: per
// row / channel, any other value: element [0]).
//
// The sum. With DMT_USE_FC_ALL_REDUCE read as 1 by atoi (looked up on every
// call) and m >= 1024, the GEMM library fuses it over the context's
// communicator, prints "use fc all reduce kernel" to standard output, and
// applies bias, activation and beta * o once. Otherwise the GEMM runs alone
// and the process-wide Distribution (getDistInstance) sums o in place
// afterwards, also after a failed GEMM; bias and beta * o then enter on
// rank 0 of that communicator only, and act must be LINEAR (else 4 before
// any work). Every rank must make the matching call.
//
// <bfloat16, float16, bfloat16, bfloat16> converts x to float16 with one
// scale first (cast_te_block) and runs <float16, float16, bfloat16, float16>
// with that scale in place of scale_x and x mode 2.
//
// Returns the GEMM's status; broken preconditions and failed collectives
// throw.
#pragma once

#include "core/context.h"
#include "core/tensor.h"
#include "ryxapi/activation.h"

namespace quarn::ryx::dmtblock {

template <typename TX, typename TW, typename TY, typename TGEMM>
DMT_EXPORT int dmt_fc_parallel_block(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o,
                                     const Tensor* bias, const quarn::ryx::api::Activation_t& act,
                                     bool x_trans, bool w_trans, float alpha, float beta,
                                     const Tensor* scale_x, const Tensor* scale_w,
                                     int scale_x_mode, int scale_w_mode);

}  // namespace quarn::ryx::dmtblock
