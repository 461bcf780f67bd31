// The attention half of a bidirectional encoder layer, without residual or
// normalisation:
//   qkv = input W_qkv^T + b_qkv            [m, (H + 2 KV) D], q | k | v columns
//   out = prefill attention of q over k, v (dmt_context_core_attenion_block,
//         with the layer's record unchanged: causal unless is_casual_mask is
//         cleared or a mask is given)
//   output = out W_o^T + b_o
// with H = head_num / mp_size, KV = kv_head_num / mp_size, D = head_dim
// (this rank's heads; the result is not summed over ranks here). m is
// input's dimension 0. Only <float16, float16, float16> exists.
//
// Five scratch tensors of the context's current guard ([m, (H + 2 KV) D],
// q, k, v and the attention result) live until the caller ends the guard.
// Returns 0; every failure throws std::runtime_error through check with
// this block's source and one of the lines below (an mp_size below 1 or
// sizes that do not fit and scratch left without memory before anything is
// enqueued; a failed step after the steps before it were enqueued), or
// through a tensor's typed access (an input that is not float16); an input
// without dimensions throws std::out_of_range.
#pragma once

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename T, typename TW, typename TGEMM>
DMT_EXPORT int encoder_attention(DMTContext* xctx, const Tensor* input,
                                 const TransformerWeight& weight, const TransformerParam& param,
                                 const TransformerVsl& vsl, Tensor* output);

namespace encoder_attention_line {
constexpr int kQkv = 43;        // the QKV projection
constexpr int kSplitQ = 53;     // the copies of q, k and v out of qkv
constexpr int kSplitK = 63;
constexpr int kSplitV = 73;
constexpr int kAttention = 76;  // the prefill attention
constexpr int kOut = 79;        // the output projection
constexpr int kMpSize = 30;     // mp_size below 1
constexpr int kSizes = 32;      // head counts or widths that do not fit
constexpr int kScratch = 34;    // a scratch tensor without memory
}  // namespace encoder_attention_line

}  // namespace quarn::ryx::dmtblock
