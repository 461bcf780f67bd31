// Packing and unpacking of variable-length batches against the padded layout.
//
// A padded batch is [batch, max_seq_len, dim], row-major; its packed form holds
// the real rows of all sequences back to back, sequence b in rows lod[b] to
// lod[b + 1] - 1 of the offset array `lod` (batch + 1 entries).
#pragma once

#include <cstdint>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// Packed x -> padded y. With fill_padding every position of y outside the
// copied rows receives pad_value converted to T; without it those positions
// keep their contents.
template <typename T, typename TID>
int sequence_pad(Context* ctx, const T* x, T* y, const TID* lod, int64_t batch,
                 int64_t max_seq_len, int64_t dim, bool fill_padding, float pad_value);

// Padded x -> packed y. The last argument is accepted for symmetry with
// sequence_pad and ignored.
template <typename T, typename TID>
int sequence_unpad(Context* ctx, const T* x, T* y, const TID* lod, int64_t batch,
                   int64_t max_seq_len, int64_t dim, bool unused);

}  // namespace infer_ops
