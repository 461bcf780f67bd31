// Operators that prepare the inputs of the quantised and routed matrix
// products: smooth quantisation, the balanced routing mask and the distance
// table.
#pragma once

#include <cstdint>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// Per row i of the m x n matrix x: v = (x + shift) * smooth column by column
// (shift may be null), scale_max[i] = max(1e-30, max |v|) and
// y = round_half_away(v / (scale_max[i] / 127)) as int8. T is float16 or
// bfloat16. force_qtu selects the tensor-engine kernels on RYX3.
template <typename T>
int smooth_quant2d(Context* ctx, const T* x, const T* smooth, const T* shift, int8_t* y,
                   float* scale_max, int64_t m, int64_t n, bool force_qtu);

// y (token_num x expert_num) := a 0/1 mask giving every one of `groups` groups
// of expert_num / groups experts, and every expert in a group, an equal share
// of the token_num * topk slots. T is float, float16 or bfloat16.
template <typename T>
int balanced_gate(Context* ctx, T* y, int64_t token_num, int64_t expert_num, int64_t topk,
                  int64_t groups);

// x[i] := -sqrt(n - 1 - i); the last element is +0. T is float.
template <typename T>
int infer_generate_sqrt_distance(Context* ctx, T* x, int64_t n);

}  // namespace infer_ops
