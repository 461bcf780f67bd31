// Paged key/value-cache operators.
//
// A paged cache is one row-major array [num_blocks][num_heads][block_size]
// [head_dim]: element (block b, head h, offset o, channel d) lies at
// ((b * num_heads + h) * block_size + o) * head_dim + d. A slot s names block
// s / block_size, offset s % block_size; a block table row r lists the blocks
// of one sequence, position p lying in block table[r * max_blocks_per_seq +
// p / block_size] at offset p % block_size.
//
// What is checked where. A negative slot marks a token left out: both paths
// skip it without a report. Host paths refuse (status 1, before any write) a
// slot or block id beyond a bound they were given. Device kernels test every
// index they read against the bounds among their arguments and skip the token,
// row or tile with a device fault, which the stream's next wait returns. Where
// a kernel is given no bound, the caller keeps to it:
//   - reshape_and_cache, reshape_and_cache_cast: the upper end of a slot
//     (the kernels get no block count);
//   - reshape_and_cached_lod: the block ids' upper end (no block count is
//     given on either path);
//   - reshape_and_cache_quant: the slots' upper end (no block count at all).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/elem_types.h"
#include "framework/float16.h"
#include "ryxapi/context.h"
#include "ryxapi/records.h"

namespace infer_ops {

using quarn::ryx::api::Context;
using quarn::ryx::api::VectorParam;

// Keys (and values, when v and v_cache are both given) of num_tokens tokens,
// [num_tokens][num_heads][head size], copied bit for bit to the slots of
// slot_mapping. T: float16, float, bfloat16; TID: int, long.
template <typename T, typename TID>
int reshape_and_cache(Context* ctx, const T* k, const T* v, T* k_cache, T* v_cache,
                      TID* slot_mapping, int64_t num_tokens, int64_t num_blocks, int64_t num_heads,
                      int64_t k_head_size, int64_t v_head_size, int64_t block_size);

// The same from bfloat16 rows into float16 caches, each element rounded to
// nearest even (overflow to infinity, NaN to 0x7E00 with its sign, results
// below the normal range to a signed zero unless the float16 mode is "ryx3").
template <typename T, typename TC, typename TID>
int reshape_and_cache_cast(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                           TID* slot_mapping, int64_t num_tokens, int64_t num_blocks,
                           int64_t num_heads, int64_t k_head_size, int64_t v_head_size,
                           int64_t block_size);

// Variable-length write through a block table: sequence m's kv_seq_lod[m+1] -
// kv_seq_lod[m] tokens go to positions start_tokens[m]... of block-table row
// real_batch[m]. layout "BLHD" (token-major) or "BHLD" (head-major per
// sequence); cache_layout "HLD". A float16 cache receives copies, an int8
// cache quant_fp32 codes against k_scale[h] / v_scale[h]. With k_maxptrs
// (which needs k_batch_maxptrs) the running absolute maxima of the keys are
// kept, per cache sequence in row 0 of k_batch_maxptrs [max_ptr_size]
// [max_batch] and over the call in k_maxptrs[0]; values alike. TC int4_t and
// uint4_t are not implemented.
template <typename T, typename TC, typename TID>
int reshape_and_cached_lod(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                           const TID* block_table, const VectorParam<int>& kv_seq_lod,
                           const VectorParam<int>& start_tokens, const VectorParam<int>& real_batch,
                           int64_t batch, int64_t num_heads, int64_t head_dim, int64_t max_batch,
                           int64_t block_size, int64_t max_blocks_per_seq,
                           const std::string& layout, const std::string& cache_layout,
                           const float* k_scale, const float* v_scale, float* k_batch_maxptrs,
                           float* v_batch_maxptrs, float* k_maxptrs, float* v_maxptrs);

// int8 slot-mapped write: quant_fp32 codes against max_k[h] / max_v[h]
// (quant_mode 0) or against the largest magnitude of max_k[0..11] /
// max_v[0..11] (quant_mode 2).
template <typename T, typename TC, int quant_mode>
int reshape_and_cache_quant(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                            int32_t* slot_mapping, float* max_k, float* max_v, int64_t num_tokens,
                            int64_t num_heads, int64_t k_head_size, int64_t v_head_size,
                            int64_t block_size);

// A floating-point paged cache into an int8 one with per-channel multipliers
// k_scale / v_scale [num_heads][head_dim]: round(clamp(x * s, -128, 127)),
// halves away from zero, NaN 0. Sequences of max_seq_len tokens, or of the
// lengths of lod (then one block each); a block id -1 ends a sequence.
template <typename T, typename TID>
int cache_quant_static(Context* ctx, const T* k_cache, const T* v_cache, const float* k_scale,
                       const float* v_scale, const TID* block_table, int8_t* k_cache_quanted,
                       int8_t* v_cache_quanted, const VectorParam<int>& lod, int64_t batch,
                       int64_t num_heads, int64_t head_dim, int64_t max_batch,
                       int64_t max_seq_len, int64_t block_size, int64_t max_blocks_per_seq);

// Token rows into a paged cache at slot_mapping; head_dim a multiple of 64.
// int8 cache: the rounded product with the channel's scale when given, else
// the value truncated to an integer whose low eight bits are stored (NaN,
// infinities and magnitudes from 2^31 store 0). Cache of the token type: the
// rounded product as a float when a scale is given, else the bits unchanged.
template <typename T, typename TC>
int store_paged_kv_cache(Context* ctx, const T* key, const T* value, TC* key_cache,
                         TC* value_cache, const int32_t* slot_mapping, const float* key_scale,
                         const float* value_scale, int64_t num_tokens, int64_t num_heads,
                         int64_t head_dim, int64_t num_blocks, int64_t block_size);

// Rows of the slots of slot_mapping gathered into k [num_tokens][num_heads]
// [head_dim]: int8 entries times k_scale_inv, others copied.
template <typename TC, typename T, typename TID>
int load_paged_kv_cache(Context* ctx, const TC* k_cache, T* k, const TID* slot_mapping,
                        const float* k_scale_inv, int64_t num_tokens, int64_t num_heads,
                        int64_t head_dim, int64_t num_blocks, int64_t block_size);

// In-place transposition of value-cache tiles of trans_block_size positions,
// [trans_block_size][head_dim] to [head_dim][trans_block_size], in the view
// [max_batch][num_heads][max_seq_len][head_dim]. The decoder form transposes
// the tile each sequence's newest token completed (seq_lens[i] a positive
// multiple of trans_block_size), the encoder form every complete tile. No
// record of transposed tiles is kept. block_table is range-checked only.
template <typename T, typename TID>
int transpose_cache_decoder(Context* ctx, T* v_cache, const TID* block_table,
                            const VectorParam<int>& seq_lens, const VectorParam<int>& real_batch,
                            int64_t batch, int64_t max_seq_len, int64_t num_heads,
                            int64_t head_dim, int64_t max_batch, int64_t block_size,
                            int64_t max_blocks_per_seq, int64_t trans_block_size);
template <typename T, typename TID>
int transpose_cache_encoder(Context* ctx, T* v_cache, const TID* block_table,
                            const VectorParam<int>& seq_lens, const VectorParam<int>& real_batch,
                            int64_t batch, int64_t max_seq_len, int64_t num_heads,
                            int64_t head_dim, int64_t max_batch, int64_t block_size,
                            int64_t max_blocks_per_seq, int64_t trans_block_size);

// Whole blocks of numel_per_block elements copied for every layer, pair j of
// block_mapping (host memory on a CPU context, device memory otherwise)
// copying block [2j] to block [2j + 1]; pairs take effect in order. On RYX3
// the device path waits for the stream and reads the pairs back, then
// queues the block copies in waves, one launch each: a copy goes after every
// earlier one that writes what it reads or writes, or reads what it writes
// (compared by address, so caches named for several layers are covered), and
// copies that meet no such one share a launch. RYX2 copies block by block
// through `copy`, which refuses there.
template <typename T>
int qelm_copy_blocks(Context* ctx, std::vector<T*>& key_caches, std::vector<T*>& value_caches,
                     int32_t* block_mapping, int64_t num_blocks, int64_t mapping_len,
                     int64_t num_layers, int64_t numel_per_block);

}  // namespace infer_ops
