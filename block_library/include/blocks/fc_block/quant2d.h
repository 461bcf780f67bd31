// Per-row int8 quantisation of activations in front of the int8 GEMM blocks.
#pragma once

#include "core/tensor.h"
#include "ryxapi/context.h"

namespace quarn::ryx::dmtblock {

// Row quantisation of x [m, n] (type T: float, float16, bfloat16) into the
// int8 y: the row absolute maxima (at least 1e-30) go into scale when given
// (float, at least m elements), else into y's pc_scale_ (y.shape[0] >= m);
// x and y hold at least m * n elements. A y that is not int8 returns 0 at
// once and nothing is read or written. Returns the operator's status.
template <typename T>
DMT_EXPORT int quant2d(quarn::ryx::api::Context* ctx, const Tensor* x, Tensor* y, Tensor* scale,
                       int m, int n);

}  // namespace quarn::ryx::dmtblock
