// The residual add and RMS normalisation step of the transformer layers:
// optionally adds a residual to the input, normalises every row by its root
// mean square with a per-column weight and bias, and writes the rows in T or
// as int8 with one scale per row (the row's absolute maximum, in out's
// pc_scale_), the form the quantised GEMM blocks read.
//
//   s = input + residual_input                    (with a residual)
//   r = s / sqrt(mean(s^2) + epsilon) * weight + bias
//
// Rows: m = the product of input's dimensions but the last, n = the last
// (input has rank 2 or more). out and residual_input hold m * n elements,
// residual_out too when it is written, weight, bias and smooth n; an int8
// out's dimension 0 is at least m (its scale buffer holds that many floats).
// A residual_input whose data pointer is null counts as none. Every optional
// tensor that is given is type-tested (weight, bias and smooth TW,
// residual_out T), also on a path that does not read it.
//
// Exactly one operator runs, chosen by the residual, out's element type and
// residual_out:
//   residual, int8 out, residual_out   fused_add_rms_layer_norm_quant2d (smooth
//                                      per column; residual_out := s when
//                                      store_output_before_norm, else r)
//   residual, int8 out, no residual_out  quant_fusedresidual_rmsnorm
//   residual, T out                    add_rms_layer_norm (residual_out := s
//                                      when given; force_qtu)
//   no residual, int8 out              quant_rms_norm
//   no residual, T out                 rms_layer_norm (epsilon must be above 0)
// is_interweaved goes to the three int8 operators. input and out may be the
// same tensor.
//
// Returns 0; every failure throws std::runtime_error through check: the
// block's own tests name this block's source and a line below, the element
// type tests the tensor header. Nothing is enqueued before the tests pass;
// an operator's refusal throws at its status line. The work is enqueued on
// the context's stream and the call returns without waiting.
//
// (T, TW): (float, float), (bfloat16, bfloat16), (float16, float), (float16,
// float16), (bfloat16, float); (float, float16) returns 1 at once and reads
// nothing.
#pragma once

#include "core/context.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename T, typename TW>
DMT_EXPORT int dmt_add_rmsnorm_block(DMTContext* xctx, const Tensor* input,
                                     const Tensor* residual_input, const Tensor* weight,
                                     const Tensor* bias, const Tensor* smooth, float epsilon,
                                     Tensor* out, Tensor* residual_out, bool is_interweaved,
                                     bool store_output_before_norm, bool force_qtu);

template <>
DMT_EXPORT int dmt_add_rmsnorm_block<float, float16>(DMTContext*, const Tensor*, const Tensor*,
                                                     const Tensor*, const Tensor*, const Tensor*,
                                                     float, Tensor*, Tensor*, bool, bool, bool);

// The lines a failure of dmt_add_rmsnorm_block reports.
namespace add_rmsnorm_line {
constexpr int kRank = 30;          // input has fewer than two dimensions
constexpr int kSizes = 32;         // a dimension is negative or the size overflows
constexpr int kBuffers = 34;       // a buffer is smaller than its rows or columns
constexpr int kAddScales = 49;     // int8 out without scales (with a residual)
constexpr int kAddQuant = 80;      // the fused int8 operator failed
constexpr int kAdd = 97;           // add_rms_layer_norm failed
constexpr int kQuantScales = 102;  // int8 out without scales (no residual)
constexpr int kQuant = 114;        // quant_rms_norm failed
constexpr int kPlain = 128;        // rms_layer_norm failed
}  // namespace add_rmsnorm_line

}  // namespace quarn::ryx::dmtblock
