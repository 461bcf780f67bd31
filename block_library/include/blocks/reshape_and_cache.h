// The slot-mapped cache write for callers that hold an operator-API context:
// keys and values [num_tokens][num_heads][head size] copied bit for bit into
// paged caches [num_blocks][num_heads][block_size][head size] at the slots of
// slot_mapping (DT_INT32, device memory; a negative slot leaves its token
// out). T: float16, bfloat16, float. Returns the status of the paged-cache
// operator unchanged (1 for a bad argument, 4 for a device without the
// operator); a tensor of the wrong element type throws through its typed
// access, before anything is enqueued.
#pragma once

#include "core/tensor.h"
#include "ryxapi/context.h"

namespace quarn::ryx::dmtblock {

template <typename T>
DMT_EXPORT int dmt_reshape_and_cache(quarn::ryx::api::Context* ctx, const Tensor* k,
                                     const Tensor* v, Tensor* k_cache, Tensor* v_cache,
                                     Tensor* slot_mapping, int num_tokens, int num_blocks,
                                     int num_heads, int k_head_size, int v_head_size,
                                     int block_size);

}  // namespace quarn::ryx::dmtblock
