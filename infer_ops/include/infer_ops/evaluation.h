// Device exercise operator: runs a selected operation over an input on the
// device, for measuring the device rather than for a result.
#pragma once

#include <cstdint>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// Starts a kernel on RYX3 that reads the m * n elements of x and repeats
// operation `op` (0 sum, 1 squares, 2 absolute maximum) over them loop_time
// (>= 0) times; nothing the caller sees is written. T is float or float16.
// Other devices: NOT_IMPLEMENT.
template <typename T>
int eval_simd(Context* ctx, const T* x, int64_t m, int64_t n, int64_t op, int64_t loop_time);

}  // namespace infer_ops
