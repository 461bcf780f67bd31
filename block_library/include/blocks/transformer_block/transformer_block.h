// The pre-norm decoder layer over contiguous per-slot key/value caches, for
// prefill ("context": the prompt tokens of a variable-length batch, packed row
// after row) and for one decoding step (one new token per sequence):
//
//   h     = rms_norm(input) * w_ln               (or input_norm, use_norm_sp)
//   q,k,v = h W_qkv^T + b_qkv                     (this rank's heads)
//   q,k   = rotary(q, k)                          (table rows by position)
//   caches[slot] := k, v
//   a     = attention(q, k, v)                    (prefill: causal over the
//                                                  prompt; decoding: over the
//                                                  slot's cached history)
//   r     = input + sum_ranks(a W_o^T + b_o)
//   out   = r + sum_ranks(ffn(rms_norm(r) * w_post))
//
// ffn is the gated dense feed-forward block (SwiGLU, gate half first); b_o
// is counted once in the rank sum. Forms <T, TW, TKV, TGEMM>: <float16,
// float16, float16, float16>, and <float16, int8_t, float16, int8_t>, whose
// QKV, output and feed-forward projections read int8 rows with per-row
// scales and int8 weights with per-channel scales (the decoder's output
// projection reads its float16 rows directly below 32 sequences).
//
// Caches: [max_batch_size][kv_head_num / mp_size][L][head_dim] of float16,
// slot s of sequence i = vsl.slot_mapping_vp[i]. The new keys and values go
// either through the fused split/rotary/cache operator (the default: L is the
// rotary table's dimension 2, which must equal max_seq_len when that is set)
// or, with RYX_FUSED_SPLIT_ROPE_CACHE exactly "0" or the rotary type
// "rotary_half", through separate copies, rotary block and cache block (L =
// max_seq_len). The fused path rotates with "rotary" (interleaved pairs) or
// "rotary_neox" (half-split pairs) and needs a rotary table; other types are
// refused before any device work. The switch is read once per process.
//
// Operands: input and out [m, head_num * head_dim] float16 (m = input.shape[0]
// in prefill, param.batch_size in decoding); the rotary table float, four
// dimensions ([2, 1, positions, head_dim]: cosines, then sines); the norm
// weights float16 (input norm) and float (the others); attention_out_smooth
// float16, required by the int8 prefill. With use_norm_sp the QKV input is
// input_norm (all m rows; int8 with row scales in the int8 forms) and the
// layer writes out_norm, the normalised output; in prefill the residual
// stream is split by rows over the ranks (this rank reads and writes only
// its block of m / mp_size rows of input and out; m must be a multiple of
// mp_size).
//
// Before any device work the layers check mp_size (>= 1, dividing both head
// counts), the operands' shapes, the slots of the prefill (every
// slot_mapping_vp entry in [0, max_batch_size), usual_lod_vp one entry
// longer) and the fused path's table and caches. Then each step's status goes
// through check, which throws naming this layer's source and the step's
// line; a failure leaves what earlier steps wrote. The work is enqueued on
// xctx's stream without waiting, every scratch tensor comes from xctx's
// current guard, and the layers return 0. The mixture-of-experts feed-forward
// (use_moe) is not available: the layer throws at the feed-forward step.
#pragma once

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

// Prefill. Writes param.max_valid_seqlen: the largest token count of one slot
// in this call (0 without sequences).
template <typename TX, typename TW, typename TKV, typename TGEMM>
DMT_EXPORT int dmt_context_transformer_block(DMTContext* xctx, const Tensor* input,
                                             const Tensor* input_norm, Tensor* p_k_cache,
                                             Tensor* p_v_cache, Tensor* out, Tensor* out_norm,
                                             TransformerParam& param,
                                             const TransformerWeight& weight,
                                             const TransformerVsl& vsl);

// One decoding step of param.batch_size sequences. param is not written.
template <typename T, typename TW, typename TKV, typename TGEMM>
DMT_EXPORT int dmt_decoder_transformer_block(DMTContext* xctx, const Tensor* input,
                                             const Tensor* input_norm, Tensor* p_k_cache,
                                             Tensor* p_v_cache, Tensor* out, Tensor* out_norm,
                                             TransformerParam& param,
                                             const TransformerWeight& weight,
                                             const TransformerVsl& vsl);

}  // namespace quarn::ryx::dmtblock
