// The SwiGLU gated activation, z = silu(a) * b with silu(v) = v * sigmoid(v),
// and its mixture-of-experts forms.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/float16.h"
#include "ryxapi/context.h"

namespace infer_ops {

using quarn::ryx::api::Context;

// One input (y null): x is split in two halves along `axis`; two inputs: a
// and b come from x and y, which share the shape xshape. turn: silu of the
// first operand times the second; else silu of the second times the first.
// T = float, float16, bfloat16.
template <typename T>
int swiglu(Context* ctx, const T* x, const T* y, T* z, const std::vector<int64_t>& xshape,
           int64_t axis, bool turn);

// Rows of n values in x give rows of n/2 values in z: silu of the first half
// times the second. Only the first sorted_token_num_lod[expert_num] rows (all
// m without the offset array) are read and written. TID = int.
template <typename T, typename TID>
int swiglu_ep(Context* ctx, const T* x, T* z, const TID* sorted_token_num_lod, int64_t expert_num,
              int64_t m, int64_t n);

// The same per block of m / expert_num rows: block e has recv_counts[e] data
// rows at its start; padding rows are left as they are. flag is only traced.
template <typename T>
int swiglu_unt2(Context* ctx, const T* x, T* z, int64_t m, int64_t n, int64_t expert_num,
                int* recv_counts, bool flag);

}  // namespace infer_ops
