// The dense feed-forward block of the transformer layers: an intermediate
// projection (FC1), an activation, and an output projection (FC2), with the
// tensor-parallel sum optionally fused into FC2.
//
//   gated (inter_act SWISH_GLU):  h = X W1^T + b1            [m, I]
//                                 a = silu(h[:, :I/2]) * h[:, I/2:]  [m, I/2]
//   plain (any other type):       a = gelu(X W1^T + b1)      [m, I]
//                                 output = a W2^T + b2
//
// m = input.shape[0] and I = local_inter_size = inter_weight.shape[0] (this
// rank's slice of the intermediate width; the gate half of the slice first,
// the up half second). inter_act's type alone picks the scheme: RELU, SIGMOID
// and the other types run GELU; its parameter is never read.
//
// Forms (TX, TW, TY, TGEMM). Both projections run as dmt_fc_block with the
// same four types; the intermediate has TY's type.
//   <float16, float16, float16, float16>      fast_swish_glu: the fast SwiGLU
//   <bfloat16, bfloat16, bfloat16, float>     entry of the operator-API library.
//   <bfloat16, float16, bfloat16, float16>    fast_swish_glu with SWISH_GLU and
//   <bfloat16, bfloat16, bfloat16, float16>   DMT_USE_FAST_SWIGLU "1": the gate is
//                                             fused into FC1's epilogue; else the
//                                             plain SwiGLU entry.
//   <int8_t, int8_t, float16, int8_t>         int8 rows with per-row scales
//       (input's pc_scale_) times int8 weights with per-channel scales; the
//       float16 SwiGLU result times outer_smooth (float16, [I/2]) is quantised
//       to int8 per row (ties to even, +-127) before FC2. SWISH_GLU only, and
//       outer_smooth is required.
//
// Operands: inter_weight [I, hidden] (inter_w_trans, else [hidden, I]),
// output_weight [out, F] (output_w_trans, else [F, out]) with F = I / 2
// gated and I plain; biases float ([I] and [out]) or null; output [m, out].
// The gated scheme needs an even I. beta is 0: output's previous content is
// never read. stable_mode goes to both projections (the bfloat16 forms have
// no stable entry: FC1's status 4 throws); distributed to FC2 only, whose
// output is then summed over the ranks of the context's communicator with
// output_bias counted once.
//
// Scratch ([m, I] and [m, I / 2] of TY, on-chip memory first) comes from the
// context's current guard, which the caller opens and ends. The work is
// enqueued on the context's stream; the call returns without waiting.
// Returns 0; every failure throws: std::runtime_error through check with this
// block's source file and one of the lines below, or from the typed access of
// a tensor of the wrong element type or a projection's own checks;
// std::out_of_range for an input or inter_weight without dimensions;
// std::domain_error from a guard that is not the innermost. The block's own
// refusals come before any scratch is taken or any work is enqueued; a
// projection's refusal leaves the steps before it enqueued (output is written
// only by FC2).
#pragma once

#include <cstdlib>
#include <cstring>

#include "core/context.h"
#include "core/tensor.h"
#include "ryxapi/activation.h"

namespace quarn::ryx::dmtblock {

template <typename TX, typename TW, typename TY, typename TGEMM>
DMT_EXPORT int dmt_ffn_block(DMTContext* xctx, const Tensor* input, const Tensor* inter_weight,
                             const Tensor* output_weight, Tensor* output,
                             const Tensor* outer_smooth, bool fast_swish_glu,
                             const Tensor* inter_bias,
                             const quarn::ryx::api::Activation_t& inter_act, bool input_trans,
                             bool inter_w_trans, const Tensor* output_bias, bool output_w_trans,
                             bool stable_mode, bool distributed);

// DMT_USE_FAST_SWIGLU is exactly "1": the bfloat16-output projections may fuse
// the SwiGLU gate. Read once (per source file that asks) and kept as a flag.
static inline bool dmt_use_fast_swiglu() {
  static const bool on = [] {
    const char* v = std::getenv("DMT_USE_FAST_SWIGLU");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

// The lines a failure of dmt_ffn_block reports (constants: internal linkage,
// nothing exported).
namespace ffn_line {
// A failed step.
constexpr int kFc1Fused = 63;  // FC1 with the gate fused (bfloat16 forms)
constexpr int kFc1 = 79;       // FC1
constexpr int kSwiglu = 104;   // the SwiGLU activation
constexpr int kFc2 = 127;      // FC2
constexpr int kInt8Fc1 = 181;  // int8 form: FC1
constexpr int kInt8Swiglu = 200;
constexpr int kInt8Smooth = 214;   // int8 form: the smoothing multiply
constexpr int kInt8Requant = 226;  // int8 form: the per-row re-quantisation
constexpr int kInt8Fc2 = 238;
// A refused call.
constexpr int kNullOperand = 20;   // input, a weight or output is null
constexpr int kSizeRange = 22;     // m or I outside [0, 2^31)
constexpr int kOddWidth = 24;      // the gated scheme with an odd I
constexpr int kOuterWidth = 26;    // output_weight's inner width is not FC2's input width
constexpr int kInt8Gated = 28;     // int8 form with an activation other than SWISH_GLU
constexpr int kInt8Smoother = 30;  // int8 form: outer_smooth null or shorter than I / 2
}  // namespace ffn_line

}  // namespace quarn::ryx::dmtblock
