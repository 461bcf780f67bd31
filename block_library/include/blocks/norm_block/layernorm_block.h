// Layer normalisation of a tensor's rows for callers that hold only an
// operator-API context: y = (x - mean) / sqrt(var + eps) * w + b per row,
// m = the product of x's dimensions but the last, n = the last (rank 2 or
// more). A null w is 1 and a null b 0; y holds m * n elements, w and b n.
// Returns layer_norm's status unchanged (eps must be above 0); throws only
// for a shape (check, this source and a line below) or an element type (the
// tensor header). (T, TW): (float16, float16), (bfloat16, bfloat16),
// (bfloat16, float), (float16, float), (float, float).
#pragma once

#include "core/tensor.h"
#include "ryxapi/context.h"

namespace quarn::ryx::dmtblock {

template <typename T, typename TW>
DMT_EXPORT int dmt_layernorm(api::Context* ctx, const Tensor* x, const Tensor* w, const Tensor* b,
                             const float eps, bool interweaved, Tensor* y);

namespace layernorm_line {
constexpr int kRank = 20;     // x has fewer than two dimensions
constexpr int kBuffers = 22;  // a size that overflows, or y, w or b too small
}  // namespace layernorm_line

}  // namespace quarn::ryx::dmtblock
