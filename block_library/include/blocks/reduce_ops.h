// The sum of a tensor over one axis, for callers that hold only an
// operator-API context: y = x, viewed with shape xshape, summed over axis
// rdim (negative counts from the end) by the operator-API reduce_sum. The
// product of xshape is at most x's element count (no dimension negative)
// and y holds the product without the reduced axis. Returns the operator's
// status unchanged (its refusal of rdim included); throws only on an element
// type (the tensor header) or a size (check, this source, line 22).
// T: float16, bfloat16, float, int8_t (summed in int32, saturated).
#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor.h"
#include "ryxapi/context.h"

namespace quarn::ryx::dmtblock {

template <typename T>
DMT_EXPORT int reduce_sum(api::Context* ctx, const Tensor* x, Tensor* y,
                          std::vector<int64_t>& xshape, int rdim);

namespace reduce_ops_line {
constexpr int kSizes = 22;  // xshape beyond x, or y smaller than the sums
}  // namespace reduce_ops_line

}  // namespace quarn::ryx::dmtblock
