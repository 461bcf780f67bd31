// Element-wise addition of two equally shaped arrays.
#pragma once

#include <cstdint>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// z = x + y over m * n elements, T = float or bfloat16. The trailing flag has
// no effect.
template <typename T>
int add(Context* ctx, const T* x, const T* y, T* z, int64_t m, int64_t n, bool);

}  // namespace infer_ops
