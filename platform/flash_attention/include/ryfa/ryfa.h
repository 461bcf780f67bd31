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

}  // namespace quarn::ryx::ryfa
