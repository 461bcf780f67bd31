// N-dimensional transpose of a dense row-major tensor.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// y = x with its dimensions permuted: y's dimension i is x's dimension permute[i].
template <typename T>
int transpose(Context* ctx, const T* x, T* y, const std::vector<int64_t>& xshape,
              const std::vector<int64_t>& permute);

}  // namespace infer_ops
