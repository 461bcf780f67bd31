// Fused operators on a layer's packed QKV projection: split into query, key
// and value heads, rotary position embedding of the queries and keys, and the
// store of the new keys and values into the paged caches, in one call.
//
// qkv is token-major: per token q_heads query heads, then K key heads, then
// K value heads, each head_dim elements (K = kv_heads, or q_heads when
// kv_heads is -1). The rotary table is a cos block followed by a sin block,
// each [table_batch][max_len][W]: rope_type "NEOX" rotates the pairs
// (i, i + head_dim / 2) and "NORMAL" the pairs (2i, 2i + 1), both with a
// table value per element (W = head_dim); "HALF_HEAD_DIM" rotates the pairs
// (2i, 2i + 1) with one value per pair (W = head_dim / 2).
//
// The caches are [num_blocks][K][block_size][head_dim]: cache position p of
// head h of the sequence in block-table row r lies in block
// b = table[r * max_blocks_per_seq + p / block_size], slot p % block_size,
// at element ((b * K + h) * block_size + slot) * head_dim. A null block table
// stands for the identity table (entry i holds i).
//
// What is checked where. The entries refuse (status 1, before any write)
// sequence lengths, positions and block-table rows outside the bounds they
// are given, and the host paths negative block ids. The device kernels test
// every index they read from device memory against the bounds among their
// arguments and skip the rows it would address with a device fault, which
// the stream's next wait returns. No block count is given: a block id's
// upper end is the caller's to keep, on both paths. Two new tokens given the
// same (block, slot) are the caller's to avoid.
#pragma once

#include <cstdint>
#include <string>

#include "framework/float16.h"
#include "ryxapi/context.h"
#include "ryxapi/records.h"

namespace infer_ops {

using quarn::ryx::api::Context;
using quarn::ryx::api::VectorParam;

// Decoding: one new token per sequence. Token b of qkv belongs to sequence b,
// whose length including it is seq_lens[b]; it takes table row
// seq_lens[b] - 1 of the first slice and cache position seq_lens[b] - 1 of
// block-table row real_batch[b]. The rotated queries go to q_emb; with k_emb
// and v_out (both or neither) the rotated keys and the values go there too.
// seq_lens and real_batch hold batch entries each, 1 <= seq_lens[b] <=
// min(max_len, max_blocks_per_seq * block_size), 0 <= real_batch[b] <
// block_table_rows <= 1024; a null block table needs max_blocks_per_seq 1.
// layout "BLHD", cache_layout "HLD". The four scale and zero-point arrays are
// checked when given and change nothing (the caches are of type T).
// (T, TR) = (float16, float): host and device; (float16, float16),
// (bfloat16, float), (bfloat16, bfloat16): device only.
template <typename T, typename TR, typename TC, typename TS, typename TID>
int split_neox_cache_kv_decoder(Context* ctx, const T* qkv, const TR* rotary_pos_emb,
                                const TID* block_table, T* q_emb, T* k_emb, T* v_out,
                                TC* k_cache, TC* v_cache, const VectorParam<TID>& seq_lens,
                                const VectorParam<TID>& real_batch, int64_t batch,
                                int64_t table_batch, int64_t max_len, int64_t q_heads,
                                int64_t kv_heads, int64_t head_dim, int64_t block_table_rows,
                                int64_t block_size, int64_t max_blocks_per_seq,
                                const std::string& layout, const std::string& cache_layout,
                                const std::string& rope_type, const TS* k_cache_scale_inv,
                                const TS* v_cache_scale_inv, const TS* k_cache_zp,
                                const TS* v_cache_zp);

// Prefill: sequence s holds the tokens lod[s] .. lod[s+1] - 1 of qkv (lod of
// batch + 1 offsets; empty: batch sequences of max_len tokens each, 1 to 512
// sequences). Token i of sequence s takes table row (table_batch == 1 ? 0 :
// s * max_len) + i and cache position i of block-table row real_batch[s].
// The rotated queries, the rotated keys and the values go to q_emb, k_emb and
// v_out. TC = T stores the bits; TC = int8_t stores the int8 codes of each
// key (value) head h against the bound 1 / k_cache_scale_inv[h]
// (v_cache_scale_inv[h]), both arrays then required. Every sequence with
// tokens needs 0 <= real_batch[s] < block_table_rows, at most
// max_blocks_per_seq * block_size tokens, and s < table_batch unless
// table_batch is 1; K * head_dim * 2 <= 32768. The int4 arrays are checked
// when given and change nothing. (T, TR, TC) = (float16, float, float16 or
// int8_t): host and device; (bfloat16, float, bfloat16 or int8_t) and
// (bfloat16, bfloat16, bfloat16): device only.
template <typename T, typename TR, typename TC, typename TID>
int split_neox_cache_kv_encoder(Context* ctx, const T* qkv, const TR* rotary_pos_emb,
                                const TID* block_table, T* q_emb, T* k_emb, T* v_out,
                                TC* k_cache, TC* v_cache, const VectorParam<TID>& lod,
                                const VectorParam<TID>& real_batch, int64_t batch,
                                int64_t table_batch, int64_t max_len, int64_t q_heads,
                                int64_t kv_heads, int64_t head_dim, int64_t block_table_rows,
                                int64_t block_size, int64_t max_blocks_per_seq,
                                std::string layout, std::string cache_layout,
                                std::string rope_type, const float* k_cache_scale_inv,
                                const float* v_cache_scale_inv, const float16* int4_k_cache_scale,
                                const float16* int4_v_cache_scale,
                                const float16* int4_k_cache_zero,
                                const float16* int4_v_cache_zero);

// No cache: queries, keys and values of token_num tokens split from qkv;
// every query head normalised with q_norm_weight and every key head with
// k_norm_weight (RMS norm, eps 1e-6, no bias), then the first rot_dim
// elements of each rotated in NeoX pairs (l, l + rot_dim / 2) by table row
// (table_batch != 1 ? t * max_len : 0) + positions[t] (a cos block, then a
// sin block, [table_batch][max_len][rot_dim] each, of T); the values copied
// to v_out. head_dim <= 128, rot_dim <= head_dim, kv_heads <= 64, every
// position in [0, max_len). table_batch != 1 gives token t slice t, so
// token_num <= table_batch; above 1024 tokens it gives every sequence
// (positions 0, 1, 2, ... each, at most min(table_batch, 1024) sequences) its
// slice, on the host only. The device needs rot_dim <= 64 or a multiple of
// 32. T: float16, bfloat16; TID: int, int64_t.
template <typename T, typename TID>
int split_norm_rope_neox(Context* ctx, const T* qkv, const T* rotary_pos_emb,
                         const T* q_norm_weight, const T* k_norm_weight, const TID* positions,
                         T* q_emb, T* k_emb, T* v_out, int64_t token_num, int64_t table_batch,
                         int64_t max_len, int64_t q_heads, int64_t kv_heads, int64_t head_dim,
                         int64_t rot_dim);

}  // namespace infer_ops
