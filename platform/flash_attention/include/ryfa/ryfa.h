// The flash-attention library (libryx_flash_attention.so): attention on the
// simulated device, enqueued on the operator-API context's stream.
//
// Every entry takes the context first and returns 0 on success, 1 for a bad
// argument (with a report on the context) and 4 for a form this library does
// not compute. On a device context the host-side arguments (offset arrays,
// shape vectors) are copied at the call and the work runs later on the
// context's stream; device-side offset arrays and block tables are read there,
// and a bad entry skips its sequence and makes the stream's next wait return
// a device fault. On a CPU context the call waits for the stream, runs at once
// and returns when the result is written.
//
// Only the listed instantiations exist: another combination does not link.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/elem_types.h"
#include "ryxapi/context.h"
#include "ryxapi/records.h"

// Memory layouts of q, k, v and o. Only ATTN_BLHD is computed: q
// [tokens][heads][head_dim], k [tokens][kv_heads][head_dim], v and o alike
// with the value head size.
enum AttnQKVLayout_t { ATTN_BHLD = 1, ATTN_BLHD = 16, ATTN_LBHD = 17 };

// How sequence lengths are given: ATTN_NOVSL, every sequence is the longest
// one; ATTN_DVSL and ATTN_LVSL, by the offset arrays (batch + 1 prefix sums).
enum AttnMatrixVslType_t { ATTN_NOVSL = 0, ATTN_DVSL = 1, ATTN_LVSL = 16 };

#define RYFA_EXPORT __attribute__((visibility("default")))

namespace quarn::ryx::ryfa {

// Prefill attention: for every sequence b, head h,
//   o[i] = softmax_j(scale * q[i].k[j] + mask[b,h,i,j] + slope[h] * (j - i - Lk + Lq)) . v[j]
// over the keys j that query i sees (all, or j <= i + Lk - Lq when causal); a
// query that sees no key gets zeros. Head h reads kv head h / (head_num /
// kv_head_num). A scale of exactly 1.0 means 1/sqrt(head_dim). The mask has
// mask_shape, broadcast right-aligned over [batch, head_num, max_q_len,
// max_kv_len] and indexed by positions inside the sequence; the slopes are
// [head_num] or [batch, head_num]. Of each offset array the host copy is
// used when there is one, else the device copy.
//
// Template arguments: element types of q, k, v, mask and o; the two product
// compute types and the element-wise compute type; the offset type; the
// key/value quantisation (0 none, 1 one absmax scale[0] with value =
// code * scale / 127, 3 one scale per channel with value = code / scale[c]).
//
// Prefix mode (prefill_len > 0): k and v are unused, the keys and values come
// from the paged caches [blocks][kv_heads][block_size][head_dim] through
// block_table [batch][max_blocks_per_seq]; sequence b's keys are its first Lk
// cache positions and its queries are the last Lq of them.
//
// Arguments 22-24 (input maxima) and 36-37 are not used; o_max, when given,
// receives max |o| at [0]. o may be q when the value head size is head_dim.
template <typename TQ, typename TK, typename TV, typename TBIAS, typename TO, typename TGEMM0,
          typename TGEMM1, typename TEW, typename TID, int MODE>
RYFA_EXPORT int flash_attention_context_qelm(
    api::Context* ctx, const TQ* q, const TK* k, const TV* v, const TBIAS* mask, TO* o,
    int64_t batch, int64_t max_q_len, int64_t max_kv_len, int64_t head_num, int64_t head_dim,
    int64_t kv_head_num, const float* alibi_slopes, const api::VectorParam<TID>& q_lod,
    const api::VectorParam<TID>& kv_lod, const std::vector<int64_t>& mask_shape,
    const std::vector<int64_t>& alibi_slopes_shape, bool is_causal, bool is_qkv_fusion,
    int64_t qkv_layout, int64_t vsl_type, const float* q_max, const float* k_max,
    const float* v_max, float* o_max, int64_t vo_head_dim, const TK* k_cache, const TV* v_cache,
    const float* k_cache_scale, const float* v_cache_scale, int64_t block_size,
    int64_t max_blocks_per_seq, int64_t prefill_len, const int* block_table, float scale,
    int64_t reserved0, int64_t reserved1);

// Decoding attention: one new query token per sequence, already written to
// the caches, attends over its sequence's cached positions [0, len_s):
//   o[s][h] = softmax_j(scale * q[s][h].k[j] + slope[h] * (j - len_s + 1)) . v[j]
// with head h on kv head h / (head_num / kv_head_num); q [seqs][head_num]
// [head_dim], o [seqs][head_num][value head size]. The scale is used as
// given. seq_lens holds len_s for every sequence, its host array when there
// is one, else its device array; a sequence of length 0 gets zeros. A host
// length (or slot) the call cannot use is refused (1); a device one skips its
// sequence, whose output rows are then not written, and makes the stream's
// next wait return a device fault, as does a negative block id or slot read
// on the device. Block ids and slots above the cache's size are not checked
// (the cache's size is not an argument).
//
// int8 caches: MODE 0 and 1 one absmax s (k_aux[0], v_aux[0]) with value =
// code * s / 127; MODE 3 one scale per channel (kv_head_num * head size of
// each) with value = code / s[c]. With V_TRANS, the value positions of a
// head are stored in tiles: a tile the sequence has filled is stored
// [head size][tile], the last incomplete one by rows.
//
// Paged caches [blocks][kv_head_num][block_size][head size]: sequence s
// reads block-table row s (max_blocks_per_seq ids); len_s is at most
// max_context_len and max_blocks_per_seq * block_size. slot_mapping is not
// read. The value head size is vo_head_dim (-1: head_dim); V_TRANS tiles are
// the blocks. Arguments 4, 5, 20-22 and 25-29 are not used.
template <typename T, typename TKV, typename TO, typename TACC, typename TGEMM0, typename TGEMM1,
          typename TEW, typename TID, bool V_TRANS, int MODE>
RYFA_EXPORT int paged_attention_dmt(
    api::Context* ctx, TO* o, const T* q, const T* k, const T* v, const TKV* k_cache,
    const TKV* v_cache, int64_t kv_head_num, float scale, const int* block_table,
    const api::VectorParam<TID>& seq_lens, const api::VectorParam<TID>& slot_mapping,
    int64_t block_size, int64_t max_context_len, const float* alibi_slopes, int64_t seq_num,
    int64_t head_num, int64_t head_dim, int64_t max_blocks_per_seq, const T* reserved0,
    const T* reserved1, const float* q_max, const float* k_aux, const float* v_aux,
    const T* reserved2, const T* reserved3, const T* reserved4, const T* reserved5, float* o_max,
    int64_t vo_head_dim);

// Contiguous caches in the "BHLD" layout [slots][kv_head_num][max_seq_len]
// [head_dim]: sequence s reads slot slot_mapping[s] (host array when there is
// one, else the device array); len_s is at most max_seq_len. smooth, when
// given, multiplies the output by column: o[s][h][c] * smooth[h * head_dim +
// c]. int8 scales k_aux and v_aux as above; V_TRANS tiles are
// v_trans_threshold positions. Arguments 15, 17, 20 and 21 are not used.
template <typename T, typename TKV, typename TO, typename TACC, typename TGEMM0, typename TGEMM1,
          typename TEW, typename TID, int MODE, bool V_TRANS>
RYFA_EXPORT int multihead_attention_trt_llm(
    api::Context* ctx, TO* o, const T* q, const TKV* k_cache, const TKV* v_cache,
    const api::VectorParam<TID>& seq_lens, const api::VectorParam<TID>& slot_mapping, int64_t batch,
    int64_t max_seq_len, int64_t head_num, int64_t head_dim, int64_t kv_head_num,
    const float* alibi_slopes, float scale, const T* reserved0, const T* smooth,
    const float* reserved1, float* k_aux, float* v_aux, float* reserved2, int64_t reserved3,
    int64_t v_trans_threshold);

// Paged decoding with a distance tensor: no meaning is defined for the
// distance, so every call returns 4 with a report.
template <typename T, typename TKV, typename TO, typename TACC, typename TGEMM0, typename TGEMM1,
          typename TEW, typename TID, int MODE>
RYFA_EXPORT int paged_attention(api::Context* ctx, TO* o, const T* q, const TKV* k_cache,
                                const TKV* v_cache, int64_t kv_head_num, float scale,
                                const int* block_table, const int* seq_lens, int64_t block_size,
                                int64_t max_context_len, const float* alibi_slopes, int64_t seq_num,
                                int64_t head_num, int64_t head_dim, int64_t max_blocks_per_seq,
                                const float* q_max, const float* k_max, const float* v_max,
                                float* o_max, const float* distance, int64_t reserved);

// Latent attention over a paged latent cache: every head of a sequence
// attends over the same cached rows, a latent part c_j (kv_lora_rank wide)
// and a rotary part pe_j (rope_dim wide):
//   o[s][h] = softmax_j(scale * (q_c[s][h].c_j + q_r[s][h].pe_j)) . c_j
// with q_c [seqs][head_num][kv_lora_rank], q_r [seqs][head_num][rope_dim],
// caches [blocks][1][block_size][width] read through block-table row s, and
// o [seqs][head_num][kv_lora_rank]. Lengths as for paged_attention_dmt
// (max_context_len, max_blocks_per_seq * block_size). The second offset
// array and arguments 15, 19-23 are not used.
template <typename TQ, typename TKV, typename TPE, typename TO, typename TGEMM0, typename TGEMM1,
          typename TEW, typename TID, int MODE>
RYFA_EXPORT int multi_latent_attention(
    api::Context* ctx, TO* o, const TQ* q_c, const TQ* q_r, const TKV* kv_cache,
    const TPE* pe_cache, const int* block_table, const api::VectorParam<TID>& seq_lens,
    const api::VectorParam<TID>& reserved_lens, int64_t seq_num, int64_t max_context_len,
    int64_t head_num, int64_t kv_lora_rank, int64_t rope_dim, const float* reserved0, float scale,
    int64_t block_size, int64_t max_blocks_per_seq, int64_t reserved1, const float* reserved2,
    const float* reserved3, const float* reserved4, float* reserved5);

// The same with the two parts in one: q [seqs][head_num][kv_lora_rank +
// rope_dim] and cache rows of kv_lora_rank + rope_dim, latent part first.
// Its result equals the four-input form's on the same values.
template <typename TQ, typename TKV, typename TO, typename TGEMM, typename TEW, typename TID,
          int MODE>
RYFA_EXPORT int multi_latent_attention(
    api::Context* ctx, TO* o, const TQ* q, const TKV* kv_cache, const int* block_table,
    const api::VectorParam<TID>& seq_lens, const api::VectorParam<TID>& reserved_lens,
    int64_t seq_num, int64_t max_context_len, int64_t head_num, int64_t kv_lora_rank,
    int64_t rope_dim, const float* reserved0, float scale, int64_t block_size,
    int64_t max_blocks_per_seq, int64_t reserved1, const float* reserved2, const float* reserved3,
    float* reserved4);

}  // namespace quarn::ryx::ryfa
