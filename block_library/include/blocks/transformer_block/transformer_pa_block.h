// The pre-norm decoder layer over paged key/value caches, for prefill
// ("context": all prompt tokens of a variable-length batch) and for one
// decoding step (one new token per sequence):
//
//   h    = rms_norm(input) * w_ln + b_ln
//   q,k,v = h W_qkv^T + b_qkv            (this rank's heads: q, then k, then v)
//   q,k  = rotary(q, k; param.position)   when the weights hold a rotary table
//   caches[slot_mapping] := k, v
//   a    = attention(q, caches or k, v)   (decoding: paged attention over the
//                                          block table; prefill: causal
//                                          attention over the new tokens)
//   r    = input + sum_ranks(a W_o^T + b_o)
//   out  = r + sum_ranks(ffn(rms_norm(r) * w_post + b_post))
//
// ffn is the gated dense feed-forward block (SwiGLU, gate half first).
// Weights are this rank's shards, stored [output width, input width]: a rank
// works on head_num / mp_size query heads and kv_head_num / mp_size key/value
// heads and the two projections that leave the heads are summed over the
// tensor-parallel ranks. b_o is counted once in that sum.
//
// Forms <T, TW, TKV> (TKV = T): <float16, float16, float16>, <float16, int8_t,
// float16> (the three GEMM inputs quantised per row to int8, weights int8
// with per-channel scales), <bfloat16, bfloat16, bfloat16> and <bfloat16,
// float16, bfloat16>.
//
// Operands. input and out [seq_sum, head_num * head_dim] of T (seq_sum =
// input.shape[0]); the caches [blocks, kv_head_num / mp_size, block_size,
// head_dim] of TKV, written at the slots of param.page_attn.slot_mapping (one
// int32 per new token, device memory); the normalisation weights and biases
// float tensors of head_num * head_dim values (the four objects must exist, a
// null data pointer means scale 1 / bias 0); the rotary table (T, the layout
// of rotary_embedding_v2) and attention_out_smooth (T, one factor per local
// attention column) are optional (null, or null data); with a table,
// param.position holds seq_sum position ids (int64 for "rotary_neox", int32
// for "rotary_gptj"; other rotary types are refused by the rotary block).
//
// Switches, each read once per process into a flag (exact values; unset or
// any other text is off):
//   DMT_STABLE "1"          both layers: the GEMM blocks run their bit-stable
//                           entry (the bfloat16 forms have none: the layer
//                           throws at the QKV projection, caches untouched)
//   USE_FAST_BF16_FC "true" prefill, <bfloat16, bfloat16, bfloat16>: GEMMs
//                           and feed-forward with float16 compute
//   DMT_FA_ACCUM_FP16 "1"   prefill, float16 forms: attention with float16
//                           compute (else float)
//   DMT_FC_ALL_REDUCE "1"   prefill: the two rank sums are fused into the
//                           GEMM blocks (over xctx's communicator), also with
//                           mp_size 1; otherwise, with mp_size > 1, they are
//                           in-place all-reduces over the process-wide
//                           Distribution's communicator.
//
// Both layers check before any device work that mp_size >= 1 divides both
// head counts, that input and out have the shape above, that the weights'
// normalisation tensors exist, that a rotary table comes with seq_sum
// position ids and (decoding) that param.batch_size equals seq_sum; then each
// step's status goes through check, which throws naming this layer's source
// and the step's line. A zero-row input is refused by the first norm, before
// any device work. A failure after the cache write leaves the new keys and
// values in the caches. The work is enqueued on xctx's stream; the layers do
// not wait for the device and return 0. Scratch (ten tensors, seven blocks,
// on-chip first) comes from xctx's current guard, which the caller opens
// around the call and ends after it.
#pragma once

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"
#include "ryxcl/ryxcl.h"

namespace quarn::ryx::dmtblock {

// Prefill. param.max_valid_seqlen (the longest prompt) and the fields the
// prefill attention block reads are the caller's; param is not written.
// ryxcl_ctx and the stream of xctx's context fix the process-wide
// Distribution on its first use.
template <typename TX, typename TW, typename TKV>
DMT_EXPORT int dmt_context_transformer_pa_block(DMTContext* xctx, RYXCLContext_t ryxcl_ctx,
                                                const Tensor* input, Tensor* p_k_cache,
                                                Tensor* p_v_cache, Tensor* out,
                                                const TransformerParam& param,
                                                const TransformerWeight& weight,
                                                const TransformerVsl& vsl);

// One decoding step: param.batch_size sequences, one new token each;
// vsl.usual_lod_vp holds each sequence's length including its new token and
// param.page_attn the block table the attention reads. The layer sets
// param.use_page_attn to true and leaves it set after the call, so param
// must not be a const object, and concurrent calls must not share one.
template <typename T, typename TW, typename TKV>
DMT_EXPORT int dmt_decoder_transformer_pa_block(DMTContext* xctx, RYXCLContext_t ryxcl_ctx,
                                                const Tensor* input, Tensor* p_k_cache,
                                                Tensor* p_v_cache, Tensor* out,
                                                const TransformerParam& param,
                                                const TransformerWeight& weight,
                                                const TransformerVsl& vsl);

}  // namespace quarn::ryx::dmtblock
