// The cache-write block: one step's new keys and values, token-major
// [tokens][kv heads][head_dim] with kv heads = kv_head_num / mp_size, into a
// layer's key and value caches, in one of three forms chosen by the layer's
// record:
//   - slot form (page_attn.slot_mapping set; use_page_attn must be set too,
//     else 1 with nothing written): paged caches [block_num][kv heads]
//     [block_size][head_dim], token t at slot slot_mapping[t];
//   - block-table form (use_page_attn, no slot mapping): the same paged
//     caches through page_attn.block_table (DT_INT32, [rows]
//     [max_num_blocks_per_seq]); sequence s < batch_size writes through row
//     s (the row the decoding block reads). Prefill: sequence s brings rows
//     usual_lod_vp[s] .. usual_lod_vp[s+1] - 1 to positions 0 onward.
//     Decoding: one token per sequence, row s, to position usual_lod_vp[s] -
//     1 (usual_lod_vp holds each sequence's length with the new token). The
//     offsets must be host arrays (batch_size + 1, batch_size entries), and a
//     decoding length at least 1;
//   - contiguous form (neither): per-sequence caches "BHLD" [max_batch_size]
//     [kv heads][max_seq_len][head_dim]. Prefill: entry i receives the rows
//     slot_seq_lod_vp[i] .. slot_seq_lod_vp[i+1] - 1 of the batch (regrouped
//     head-major in scratch of the context's current guard) at positions
//     input_or_offset_vp[i] onward. Decoding: entry i receives at most one
//     token, row input_or_offset_vp[i] (max_batch_size + 1 offsets, a host
//     array), at position slot_seq_lod_vp[i]; an entry with more tokens
//     throws.
// Both instantiations, <float16, float16> and <bfloat16, bfloat16>, write
// every form: the writes are bit copies, so bfloat16 rows move as 2-byte
// values through the float16 writers.
//
// Every failure throws std::runtime_error through check with this block's
// source and one of the lines below: an mp_size below 1, a size narrowed to
// 32 bits that does not fit, caches smaller than the form's capacity
// (block_num or max_batch_size entries), new keys or values smaller than the
// rows the offsets name, missing host arrays, scratch left without memory,
// and a failed write. The refusals come before anything is enqueued; in the
// contiguous forms a failed value write follows the enqueued key write. A
// wrong element type throws through the tensor's typed access; k_buf without
// dimensions throws std::out_of_range. Block ids read on the device are the
// caller's to keep below the cache's block count (the writers are not given
// it). The work is enqueued on the context's stream; no wait.
#pragma once

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename TX, typename TKV>
DMT_EXPORT int dmt_core_reshape_cache_block(DMTContext* xctx, const Tensor* k_buf,
                                            const Tensor* v_buf, Tensor* k_cache,
                                            Tensor* v_cache, bool is_context,
                                            const TransformerParam& param,
                                            const TransformerVsl& vsl);

// The prefill and decoding writes of the block-table and contiguous forms
// (float16 only); 0 or a throw.
template <typename T, typename TKV>
DMT_EXPORT int apply_context_reshape_cache(DMTContext* xctx, const Tensor* k_buf,
                                           const Tensor* v_buf, Tensor* k_cache, Tensor* v_cache,
                                           const TransformerParam& param,
                                           const TransformerVsl& vsl);
template <typename T, typename TKV>
DMT_EXPORT int apply_decoder_reshape_cache(DMTContext* xctx, const Tensor* k_buf,
                                           const Tensor* v_buf, Tensor* k_cache, Tensor* v_cache,
                                           const TransformerParam& param,
                                           const TransformerVsl& vsl);

// The lines a failure of the cache-write block reports.
namespace reshape_cache_line {
// A failed write.
constexpr int kSlot = 39;
constexpr int kContextTable = 85;
constexpr int kContextTransposeK = 101;
constexpr int kContextTransposeV = 111;
constexpr int kContextCopyK = 124;
constexpr int kContextCopyV = 137;
constexpr int kDecoderTable = 180;
constexpr int kDecoderCopyK = 195;
constexpr int kDecoderCopyV = 208;
// A refused call.
constexpr int kNullTensor = 16;   // a tensor argument or the block table is null
constexpr int kMpSize = 18;       // mp_size below 1
constexpr int kSize32 = 20;       // a size narrowed to 32 bits does not fit
constexpr int kCacheSize = 22;    // a cache smaller than its form's capacity
constexpr int kInputRows = 24;    // k_buf or v_buf smaller than the rows written
constexpr int kHostArrays = 26;   // host offsets missing, too short, or a length below 1
constexpr int kScratch = 28;      // regrouping scratch without memory
constexpr int kMultiToken = 30;   // contiguous decoding: an entry with more than one token
constexpr int kTableShape = 32;   // block table narrower than max_num_blocks_per_seq
}  // namespace reshape_cache_line

}  // namespace quarn::ryx::dmtblock
