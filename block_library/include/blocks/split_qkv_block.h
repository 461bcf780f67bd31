// Cuts the packed output of a QKV projection into dense query, key and value
// tensors. Each of the token_num rows of qkv holds q_head_num query heads,
// then k_head_num key heads, then k_head_num value heads, head_dim elements
// each:
//   q [token_num][q_head_num * head_dim]   columns [0, qh)
//   k [token_num][k_head_num * head_dim]   columns [qh, qh + kh)
//   v [token_num][k_head_num * head_dim]   columns [qh + kh, qh + 2 kh)
// Counts are not negative; the widths are 64-bit and must not overflow; qkv
// holds token_num rows of (q_head_num + 2 k_head_num) * head_dim elements and
// q, k and v their rows. Three copy2d calls on the context's stream; returns
// 0, every failure throws through check (this source and a line below; the
// element-type tests of k and v come after the earlier copies are queued).
// T: float, bfloat16, float16.
#pragma once

#include "core/context.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename T>
DMT_EXPORT int split_qkv_block(DMTContext* xctx, const Tensor* qkv, Tensor* q, Tensor* k, Tensor* v,
                               int token_num, int q_head_num, int k_head_num, int head_dim);

namespace split_qkv_line {
constexpr int kSizes = 18;  // a negative count, an overflowing width or a short tensor
constexpr int kQuery = 25;  // the query copy failed
constexpr int kKey = 34;    // the key copy failed
constexpr int kValue = 43;  // the value copy failed
}  // namespace split_qkv_line

}  // namespace quarn::ryx::dmtblock
