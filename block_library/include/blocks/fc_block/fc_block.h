// The projection block: o from one GEMM of the activations x and the weights
// w, with bias, fused activation, scales, a residual and an optional
// all-reduce over the tensor-parallel ranks.
//
//   o = act(alpha * X * W + bias) + beta * o
//
// Sizes come from the output: m = o.shape[0], n = o.shape[1]; k = x.shape[0]
// with x_trans (x stored [k, m]), else x.shape[1] (x stored [m, k]); w is
// stored [n, k] with w_trans, else [k, n]. The operands must hold what the
// GEMM reads: x at least m rows (columns with x_trans) and w at least n
// channels and k rows, a bias at least n floats, and a mode-1 scale buffer
// (shape[0] floats, as a scratch tensor gets) at least m rows of x or n
// channels of w. Every broken precondition throws (core/check.h); a GEMM
// library status is returned as it is.
//
// Scale modes (scale_x_mode, scale_w_mode): 0 or negative, unscaled; 1, the
// operand's pc_scale_ holds one scale per row of x / output channel of w; any
// other positive value, pc_scale_[0] scales the whole operand. An int8
// operand's value is q * scale / 127 (scale = the absolute maximum).
//
// Forms. Most instantiations call the GEMM library directly. Those with a
// bfloat16 activation and a float16, bfloat16 or int8 weight (and a bfloat16
// output) convert first, into scratch of the context's current guard:
//   - float16 / int8 weights (compute float16, bfloat16 or int8_wo_t): x to
//     float16 with one power-of-two scale (cast_te_block), then
//     <float16, TW, bfloat16, float16> with x mode 2 and w mode 2 (an int8
//     weight keeps a per-channel mode 1);
//   - bfloat16 weights: x and w both to float16, then the same with modes 2, 2;
//   - int8 weights with int8 compute: x quantised per row (quant2d), then
//     <int8_t, int8_t, bfloat16, int8_t> with modes 1, 1 and never the
//     stable entry. x_trans is refused: its rows would be k, not m.
//
// Fused SwiGLU. With DMT_USE_FAST_SWIGLU exactly "1" (read once per process),
// a bfloat16 output and act SWISH_GLU, the GEMM runs 2n columns wide over a
// weight of 2n output channels and the epilogue halves them into o [m, n];
// beta must then be 0 (the GEMM refuses a residual otherwise). Without the
// switch SWISH_GLU on an n-wide o gives the GEMM's status 1.
//
// stable_mode runs the bit-stable GEMM entry; instantiations with a bfloat16
// activation or output have none and return 4 (after their checks, with o
// untouched). distributed sums o over the ranks of the context's
// communicator: fused into the GEMM, or with stable_mode, as the stable
// product on every rank (bias and beta * o on rank 0 only) followed by an
// in-place all-reduce of o; that form needs act LINEAR (else 4) and a
// communicator (else 1). Every rank must make the matching call.
//
// The call enqueues on the context's stream and returns without waiting.
#pragma once

#include "core/context.h"
#include "core/tensor.h"
#include "ryxapi/activation.h"

namespace quarn::ryx::dmtblock {

template <typename TX, typename TW, typename TY, typename TGEMM>
DMT_EXPORT int dmt_fc_block(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o,
                            const Tensor* bias, const quarn::ryx::api::Activation_t& act,
                            bool x_trans, bool w_trans, float alpha, float beta, int scale_x_mode,
                            int scale_w_mode, bool stable_mode, bool distributed);

// x, a bfloat16 matrix [m, n] (not transposed), converted to float16 with one
// power-of-two scale per row, then dmt_fc_block<float16, int8_t, bfloat16,
// float16> with x mode 1 and the caller's scale_w_mode, stable_mode and
// distributed (scale_x_mode is not used). Returns the conversion's status when
// it fails (without the GEMM), else the FC block's. Only <bfloat16, int8_t,
// bfloat16, float16> exists.
template <typename TX, typename TW, typename TY, typename TGEMM>
DMT_EXPORT int dmt_fc_block_cast_te_per_token(DMTContext* xctx, const Tensor* x, const Tensor* w,
                                              Tensor* o, const Tensor* bias,
                                              const quarn::ryx::api::Activation_t& act,
                                              bool x_trans, bool w_trans, float alpha, float beta,
                                              int scale_x_mode, int scale_w_mode, bool stable_mode,
                                              bool distributed);

}  // namespace quarn::ryx::dmtblock
