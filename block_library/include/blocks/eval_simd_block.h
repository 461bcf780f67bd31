// Runs the device exercise operator eval_simd over a tensor of rank two or
// more, as m = dimension 0 rows of n = dimension 1 (further dimensions are
// not looked at). Returns 0; throws through check (this source, line 15 for
// a tensor of rank below two, line 30 for any operator status but 0, which
// includes 4 on every device but RYX3, the CPU too), or from the tensor
// header's element-type test. T: float16, float.
#pragma once

#include "core/context.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename T>
DMT_EXPORT int dmt_eval_simd_block(DMTContext* xctx, const Tensor* x, int op, int loop_time);

namespace eval_simd_line {
constexpr int kRank = 15;
constexpr int kStatus = 30;
}  // namespace eval_simd_line

}  // namespace quarn::ryx::dmtblock
