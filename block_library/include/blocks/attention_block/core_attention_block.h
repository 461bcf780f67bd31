// The core attention blocks: one call of the flash-attention library per
// block, for prefill (the new tokens' queries over their keys and values, or
// over a paged prefix cache), for decoding (the new token of each sequence
// over its paged or contiguous key/value caches) and for latent-attention
// decoding (over a paged latent cache). The blocks do no arithmetic of their
// own: they derive this rank's head counts, the scale, the causal flag and
// the optional mask and ALiBi slopes, choose the library instantiation and
// return the library's status unchanged (0 on success), without waiting for
// the device.
//
// Scale (mla_param.scale of the layer's record). The default 0 means
// 1/sqrt(head_dim) in every block. Prefill hands the library 1.0 for it, and
// the prefill entry reads exactly 1.0 as 1/sqrt(head_dim): an explicit 1.0
// therefore also means 1/sqrt(head_dim) in prefill, while the decoding
// blocks use every non-zero scale as given (1.0 is 1.0 there). A NaN is
// passed on unchanged.
//
// Heads. This rank attends with head_num / mp_size query heads and
// kv_head_num / mp_size key/value heads; query head h reads key/value head
// h / (heads / kv heads).
//
// Statuses. Besides the library's own: 1 for an mp_size below 1, a
// required tensor missing, or a tensor too small for the sizes the call
// derives from the host offset arrays and the layer's record (checked
// before anything is enqueued; device-only arrays cannot be read here and
// are the library's to check); 4 for forms the library cannot compute (see
// each block). A tensor of the wrong element type throws through check (the
// tensor header's line), in the order each block gives, before anything is
// enqueued; a query tensor without dimensions throws std::out_of_range.
#pragma once

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

// Prefill attention over a variable-length batch (vsl.usual_lod_vp: batch +
// 1 query offsets). Plain mode (prefill_len <= 0): k_buf and v_buf hold the
// new tokens' keys and values, [tokens][kv heads][head_dim], over the same
// offsets, or over vsl.kv_lod_vp with is_cross_attn. Prefix mode
// (prefill_len > 0): k_buf and v_buf are the paged caches [blocks][kv heads]
// [block_size][head_dim], read through page_attn.block_table (DT_INT32
// [sequences][max_num_blocks_per_seq]) with the offsets of vsl.kv_lod_vp;
// each sequence's queries are the last positions of its keys.
//
// Causal (end-aligned) when is_casual_mask and no mask is given; a mask
// (element type float, or float16 for the <float16, *, float16> forms)
// clears the causal flag. Slopes are DT_FLOAT. Type checks in the order
// slopes, mask, k_buf, v_buf, block table (prefix mode), output, query.
//
// Forms <T, TKV, TGEMM>: <float16, float16, float16>, <float16, float16,
// float>, <bfloat16, bfloat16, bfloat16>, <bfloat16, bfloat16, float>, and
// the int8 forms <float16, int8_t, float16>, <bfloat16, int8_t, float>,
// whose keys and values carry their dequantisation scales in pc_scale_ (one
// absmax scale, or per channel with use_cache_per_channel). The int8 forms
// have no masked path: with a mask they return 4 after the type checks. The
// bfloat16 forms run a float16-compute path when DMT_RYFA_BOOST is exactly
// "1" (read once per process) and no mask is given.
template <typename T, typename TKV, typename TGEMM>
DMT_EXPORT int dmt_context_core_attenion_block(DMTContext* xctx, const Tensor* q_buf,
                                               const Tensor* k_buf, const Tensor* v_buf,
                                               Tensor* output, const TransformerParam& param,
                                               const TransformerVsl& vsl);

// Decoding attention: input [seq_num][heads][head_dim] (one new token per
// sequence, already in the caches), output [seq_num][heads][value head
// size]. With use_page_attn the caches are paged, [blocks][kv heads]
// [block_size][head_dim], sequence s reading block-table row s, and
// vsl.usual_lod_vp holds each sequence's length (the new token included);
// a non-empty vsl.slot_mapping_vp makes seq_num the block table's row
// count. Without it the caches are contiguous, [slots][kv heads]
// [max_seq_len][head_dim], sequence s reading slot vsl.slot_mapping_vp[s],
// for batch_size sequences, and smooth (element type T, optional)
// multiplies the output per column. A distance tensor with data on paged
// caches has no defined meaning: 4. Type checks in the order smooth, slopes,
// distance, block table (paged), value cache, key cache, input, output.
//
// Forms: <float16, float16, float16>, <float16, float16, float>,
// <bfloat16, bfloat16, bfloat16>, <bfloat16, bfloat16, float>, and the int8
// caches <float16, int8_t, float16> (paged: one absmax scale in the caches'
// max buffers; contiguous: pc_scale_, per channel with
// use_cache_per_channel) and <bfloat16, int8_t, bfloat16> (pc_scale_;
// use_v_trans stores the value cache in transposed tiles; contiguous caches
// need use_cache_per_channel, else 1).
template <typename T, typename TKV, typename TGEMM>
DMT_EXPORT int dmt_decoder_core_attenion_block(DMTContext* xctx, const Tensor* input,
                                               Tensor* p_k_cache, Tensor* p_v_cache,
                                               Tensor* output, const TransformerParam& param,
                                               const TransformerVsl& vsl, const Tensor* smooth);

// Latent-attention decoding over a paged latent cache (use_page_attn must be
// set, else 4): q_c [seq_num][heads][R] and q_r [seq_num][heads][P] (R =
// mla_param.kv_lora_rank, P = mla_param.qk_rope_head_dim), output
// [seq_num][heads][R]; every head attends over the same cached rows of
// block-table row s, with vsl.usual_lod_vp holding each sequence's length.
// Two caches (pe_cache with data): kv_cache rows of R, pe_cache rows of P.
// One cache (pe_cache's data null): kv_cache rows of R + P, and the two
// query parts are first joined into scratch of the context's current guard
// (with qc_qr_separat false q_c already holds R + P per head). R below 1 or
// P below 0 give 1; a distance tensor with data gives 1; speculative
// decoding has no path here (4, with a message on standard error for two
// caches); two caches with qc_qr_separat false give 1 with a message. A
// failed join, or scratch left without memory, throws. Forms: <bfloat16,
// bfloat16, float>, <float16, float16, float16>, <float16, float16, float>;
// the int8 forms <float16, int8_t, float16> and <bfloat16, int8_t, float>
// return 4 at once.
template <typename T, typename TKV, typename TGEMM>
DMT_EXPORT int dmt_decoder_core_attenion_block(DMTContext* xctx, const Tensor* q_c,
                                               const Tensor* q_r, Tensor* kv_cache,
                                               Tensor* pe_cache, Tensor* output,
                                               const TransformerParam& param,
                                               const TransformerVsl& vsl, const Tensor* smooth);

// The line a failed join of the latent query parts reports.
namespace core_attention_line {
constexpr int kLatentConcat = 742;
constexpr int kLatentScratch = 738;  // q_out left without memory
}  // namespace core_attention_line

}  // namespace quarn::ryx::dmtblock
