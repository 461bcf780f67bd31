// The residual add and layer normalisation step between the sublayers of a
// transformer layer: optionally adds a residual to the input (writing the
// sum to residual_out when given), normalises every row with a per-column
// weight and bias, and writes the rows in T or as int8 with one scale per
// row (the row's absolute maximum, in out's pc_scale_).
//
//   s = input + residual_input                     (with a residual)
//   r = (s - mean) / sqrt(var + epsilon) * weight + bias
//
// Rows: m = the product of input's dimensions but the last, n = the last
// (rank 2 or more). out and residual_input hold m * n elements, residual_out
// too when it is written, weight and bias n; an int8 out's dimension 0 is at
// least m (its scale buffer holds that many floats). A residual_input with a
// null data pointer counts as none; a null weight is 1, a null bias 0.
// out's element type at run time (DT_INT8 or T) decides whether the rows are
// quantised; TY only fixes which fused-add operator the instantiation calls:
//   residual, int8 out, m >= 1024  fused_add_layer_norm<T, TW, T> into a
//                                  global-memory scratch of the current guard,
//                                  then quant2d (ties to even, +-127); the
//                                  TY = T instantiations
//   residual, int8 out, m < 1024   fused_add_layer_norm<T, TW, TY> straight
//                                  into out (halves away from zero); TY = int8
//   residual, T out                fused_add_layer_norm<T, TW, TY>; TY = T
//   no residual, int8 out          quant_layer_norm (interweaved: n % 32 == 0)
//   no residual, T out             layer_norm (epsilon above 0)
// An instantiation handed an out its view does not take throws the tensor
// header's type test.
//
// Returns 0; every failure throws std::runtime_error through check (this
// source and a line below; the element-type tests name the tensor header).
// The block's own tests come before any operator runs. The work is enqueued
// on the context's stream; the call returns without waiting.
//
// (T, TW, TY): T float16 or bfloat16 with TW T or float, and (float, float),
// each with TY = T and TY = int8_t; (float, float16, float) and (float,
// float16, int8_t) return 1 at once and read nothing.
#pragma once

#include <cstdint>

#include "core/context.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename T, typename TW, typename TY>
DMT_EXPORT int dmt_add_layernorm_block(DMTContext* xctx, const Tensor* input,
                                       const Tensor* residual_input, const Tensor* weight,
                                       const Tensor* bias, float epsilon, bool interweaved,
                                       Tensor* out, Tensor* residual_out);

template <>
DMT_EXPORT int dmt_add_layernorm_block<float, float16, float>(DMTContext*, const Tensor*,
                                                              const Tensor*, const Tensor*,
                                                              const Tensor*, float, bool, Tensor*,
                                                              Tensor*);
template <>
DMT_EXPORT int dmt_add_layernorm_block<float, float16, int8_t>(DMTContext*, const Tensor*,
                                                               const Tensor*, const Tensor*,
                                                               const Tensor*, float, bool,
                                                               Tensor*, Tensor*);

namespace add_layernorm_line {
constexpr int kRank = 27;          // input has fewer than two dimensions
constexpr int kSizes = 29;         // a negative dimension or a size that overflows
constexpr int kBuffers = 31;       // a buffer smaller than its rows or columns
constexpr int kAddScales = 45;     // int8 out without scales (with a residual)
constexpr int kScratch = 52;       // no memory for the scratch rows of the large-batch path
constexpr int kAddIntoScratch = 62;  // fused add and norm into the scratch failed
constexpr int kQuant2d = 70;       // the per-row quantiser failed
constexpr int kAddQuant = 86;      // fused add, norm and int8 into out failed
constexpr int kAdd = 102;          // fused add and norm into a T out failed
constexpr int kQuantScales = 107;  // int8 out without scales (no residual)
constexpr int kQuant = 120;        // quant_layer_norm failed
constexpr int kPlain = 133;        // layer_norm failed
}  // namespace add_layernorm_line

}  // namespace quarn::ryx::dmtblock
