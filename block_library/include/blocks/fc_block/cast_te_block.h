// The whole-tensor bfloat16 to float16 conversion in front of the GEMM blocks.
#pragma once

#include "core/context.h"
#include "core/tensor.h"
#include "ryxapi/context.h"

namespace quarn::ryx::dmtblock {

// output (float16, at least input's numel elements) = input (bfloat16, any
// shape) times one power of two, written to input_scale (float, at least one
// element) so that input ~ output * input_scale[0]. The absolute maximum goes
// through a scratch tensor of the current guard. Returns 0; every failure
// throws. Only <bfloat16, float16> exists.
template <typename TX, typename TY>
DMT_EXPORT int cast_te_block(DMTContext* xctx, const Tensor* input, Tensor* input_scale,
                             Tensor* output);

}  // namespace quarn::ryx::dmtblock
