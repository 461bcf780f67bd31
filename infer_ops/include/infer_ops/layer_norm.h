// Layer normalisation of rows: plain (with an adaptive scale-plus-one form),
// with row statistics, after a residual add, and with int8 output scaled per
// row.
//
// Every row i of an m x n row-major matrix is normalised over its n values
// v_ij: s1 and s2, the sum of the values and of their squares in float in
// column order, mean_i = s1 / n, var_i = max(0, s2 / n - mean_i^2) (the
// biased variance; cancellation cannot make it negative), rstd_i =
// 1 / sqrt(var_i + eps) through double, and out_ij = ((v_ij - mean_i) *
// rstd_i) * scale_j + bias_j, in float whatever the storage types. A null
// scale means 1, a null bias 0. (T, TW) is one of the pairs each operator
// lists. The interweaved flags are kernel modes: they never change a result.
#pragma once

#include <cstdint>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// y := the normalised rows of x (y may be x); with ada and a scale the factor
// is scale + 1. eps must be above 0. Pairs: (float16, float16), (float16,
// float), (bfloat16, bfloat16), (bfloat16, float), (float, float).
template <typename T, typename TW>
int layer_norm(Context* ctx, const T* x, T* y, int64_t m, int64_t n, float eps, const TW* scale,
               const TW* bias, bool interweaved, bool ada);

// As layer_norm without ada; mean and var, both given or both null, receive
// mean_i and var_i (store_rstd: rstd_i). eps >= 0. Pairs: (float, float),
// (float16, float), (float16, float16).
template <typename T, typename TW>
int nn_layer_norm(Context* ctx, const T* x, T* y, int64_t m, int64_t n, float eps,
                  const TW* scale, const TW* bias, float* mean, float* var, bool store_rstd);

// z_add := x + y rounded to T when z_add is given, and z := the normalised
// rows of that sum. TY = T: z in T. TY = signed char: z holds int8 codes
// round(t / (a_i / 127)) (halves away from zero, a NaN t codes -128) of the
// normalised rows t, and quant_scale[i] := a_i = max(1e-30, max |t|), the
// largest magnitude itself. bfloat16 data with float weights rounds sums
// and outputs to bfloat16 with halves away from zero in every mode. eps >=
// 0; n <= 16384 on a device. Pairs: (float, float), (float16, float16),
// (float16, float), (bfloat16, float), (bfloat16, bfloat16).
template <typename T, typename TW, typename TY>
int fused_add_layer_norm(Context* ctx, const T* x, const T* y, TY* z, int64_t m, int64_t n,
                         float eps, const TW* scale, const TW* bias, T* z_add, float* quant_scale,
                         bool interweaved);

// y := int8 codes of the normalised rows t of x, coded as quant2d codes them
// against quant_max[i] := max(1e-30, max |t|) (ties to even, +-127). t is
// rounded to T first, except for float and for bfloat16 data with float
// weights. eps >= 0; interweaved needs n % 32 == 0. Pairs: (float, float),
// (float16, float), (float16, float16), (bfloat16, float), (bfloat16,
// bfloat16).
template <typename T, typename TW>
int quant_layer_norm(Context* ctx, const T* x, signed char* y, int64_t m, int64_t n, float eps,
                     const TW* scale, const TW* bias, float* quant_max, bool interweaved);

}  // namespace infer_ops
