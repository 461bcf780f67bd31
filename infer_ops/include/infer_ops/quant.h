// Row quantisation: int8 codes with one scale per row.
//
// A stored int8 scale is the row's absolute maximum itself, never below 1e-30
// where the operator computes it, not its 127th part: a consumer recovers
// v ~ q * scale / 127.
#pragma once

#include <cstdint>

#include "framework/elem_types.h"
#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// Per row r of the m rows of x (row r at element r * ldx; ldx < 0 means n):
// scale[r] = max(1e-30, max |x|) over the row's first n elements (NaN
// ignored) and y[r * n + j] = round_half_even(127 / scale[r] * x) clamped to
// +-127 (a NaN element codes +-127 by its sign). T is float, float16 or
// bfloat16. On RYX3, use_qtu (or KOVIR_QUANT_QTU=1) selects the
// tensor-engine kernels and DMT_STABLE=1 the general kernel.
template <typename T>
int quant2d(Context* ctx, const T* x, signed char* y, float* scale, int64_t m, int64_t n,
            int64_t ldx, bool use_qtu);

}  // namespace infer_ops
