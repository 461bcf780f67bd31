// A decoder layer whose attention and feed-forward network work side by side
// on the same input, each behind its own layer norm, for one tensor-parallel
// rank, over contiguous per-slot key/value caches:
//
//   a = attention(LN_attn(x) W_qkv^T + b_qkv) W_dense^T + b_dense
//   f = gelu(LN_mlp(x) W_1^T) W_2^T
//   y = x + sum_ranks(a + f)
//
// with the attention of the attention-only blocks (split, rotary by the
// optional float table and rotary_type, cache append, attention: decoding
// appends first and attends over the slot's positions; prefill attends over
// each prompt's new tokens, causal with is_casual_mask, and appends last).
// The weights are this rank's shards (its query, key and value heads with
// their biases, its columns of W_dense, its rows of W_1 and columns of W_2);
// b_dense is counted once in the rank sum (rank 0 of the process-wide
// Distribution's communicator adds it). mlp_inter_bias, mlp_outer_bias and
// attention_mask are not read; DMT_USE_FAST_SWIGLU does not change the
// result. Norms: layernorm_attn_* and layernorm_mlp_* (float16 vectors of n
// values; null means scale 1 / bias 0), both with layer_norm_eps.
//
// Only <float16, float16, float16, float16> exists (activation, weight,
// cache and compute types). input and out are float16 [R, head_num *
// head_dim], R = batch_size in decoding (one new token per sequence) and
// input's dimension 0 in prefill; the caches are float16 [max_batch_size]
// [kv_head_num / mp_size][max_seq_len][head_dim]; vsl as the attention-only
// blocks take it (attention_block.h).
//
// Before any device work both check mp_size (>= 1, dividing both head
// counts), the shapes of input, out and the caches, the norm vectors' sizes,
// every host slot of vsl.slot_mapping_vp in [0, max_batch_size), the host
// per-slot row offsets within R rows and (prefill) an usual_lod_vp pair for
// every slot entry; an input of fewer than two dimensions throws
// std::out_of_range. Then each step's status goes through check, which
// throws naming this layer's source and the step's line; nothing is rolled
// back (a prompt that runs past max_seq_len leaves out complete and throws
// at the key append). Scratch (on-chip memory first) comes from xctx's
// current guard; the work is enqueued on xctx's stream without waiting.
// param is not written. Both return 0.
#pragma once

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename T, typename TW, typename TKV, typename TGEMM>
DMT_EXPORT int dmt_falcon_decoder_transformer_block(DMTContext* xctx, const Tensor* input,
                                                    Tensor* p_k_cache, Tensor* p_v_cache,
                                                    Tensor* out, TransformerParam& param,
                                                    const FalconTransformerWeight& weight,
                                                    const TransformerVsl& vsl);

template <typename TX, typename TW, typename TKV, typename TGEMM>
DMT_EXPORT int dmt_falcon_context_transformer_block(DMTContext* xctx, const Tensor* input,
                                                    Tensor* p_k_cache, Tensor* p_v_cache,
                                                    Tensor* out, TransformerParam& param,
                                                    const FalconTransformerWeight& weight,
                                                    const TransformerVsl& vsl);

}  // namespace quarn::ryx::dmtblock
