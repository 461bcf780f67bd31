// Basic data-movement operators: fill and copy.
#pragma once

#include <cstdint>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// x[0, len) := value.
template <typename T>
int constant(Context* ctx, T* x, int64_t len, T value);

// y[0, len) := x[0, len); x == y does nothing.
template <typename T>
int copy(Context* ctx, const T* x, T* y, int64_t len);

}  // namespace infer_ops
