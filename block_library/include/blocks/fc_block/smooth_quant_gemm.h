// A whole smooth-quantised GEMM: out [m, n] = X * W^T with an int8 weight
// [n, k] and int8 activations, per token or per tensor.
#pragma once

#include "core/context.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

// input [m, k] (m = out.shape[0]); weight: at least n * k bytes of int8 codes
// viewed as [n, k] (its own type and shape are not otherwise looked at), with
// its n per-channel scales in pc_scale_ when per_channel_scaling (required
// then). The GEMM is dmt_fc_block<int8_t, int8_t, TY, int8_t> with w
// transposed, no bias, LINEAR, alpha 1, beta 0.
//   - int8 input: multiplied as it is, x mode 1 (its pc_scale_ row scales)
//     when per_token_scaling, else 0; smoother is not read.
//   - float16 input (<float16, float16> only): smoother (float16,
//     broadcast against [m, k]) times input, quantised to int8 per row (x mode
//     1) or, without per_token_scaling, with one scale for the whole tensor
//     (its absolute maximum, x mode 2).
//   - the int8-only forms <int8_t, TY> given another input return 4 and
//     write nothing.
// Scratch goes back when the call returns (an operator-API guard of its
// own). Returns 0; every failing step throws.
template <typename T, typename TY>
DMT_EXPORT int smooth_quant_gemm(DMTContext* xctx, const Tensor* input, const Tensor* weight,
                                 const Tensor* smoother, bool per_token_scaling,
                                 bool per_channel_scaling, Tensor* out);

}  // namespace quarn::ryx::dmtblock
