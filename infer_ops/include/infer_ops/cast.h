// Type conversion between the ten element types.
#pragma once

#include <cstdint>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// y[i] := x[i] as Tout, i < len (float16, bfloat16 to themselves: host constructor, RYX3 bytes)
template <typename Tin, typename Tout>
int cast(Context* ctx, const Tin* x, Tout* y, int64_t len);

}  // namespace infer_ops
