// The latent-attention cache and the contiguous per-sequence caches.
//
// Latent-attention cache: [num_blocks][block_size][R + P] elements of T, one
// row per slot (slot = block * block_size + offset); a row holds a token's
// latent part kv_c (R = kv_lora_rank elements) and then its rotary part k_pe
// (P = pe_dim elements). Separate latent and rotary caches share its row
// numbering.
//
// Contiguous caches (H = num_heads, D = head_dim, L = max_seq_len):
//   per-slot "BHLD"     [num_slots][H][L][D], sequence j in slot slot_id[j]
//   per-sequence "BHLD" [batch][H][L][D],     sequence j in row j
//   "BLHD"              [batch][L][H][D],     sequence j in row j
// Packed token rows are [tokens][H][D]; sequence j owns rows x_lod[j] ..
// x_lod[j+1] - 1 and its tokens take positions offset[j], offset[j] + 1, ...
// of its cache row.
//
// int8 caches travel with float [H][D] multipliers: a writer stores
// x * scale limited to [-128, 127] and rounded half away from zero (a NaN
// product stores 0); a reader multiplies the stored value by the reciprocal
// multiplier of its (head, channel).
#pragma once

#include <cstdint>
#include <string>

#include "framework/float16.h"
#include "ryxapi/context.h"
#include "ryxapi/records.h"

namespace infer_ops {

using quarn::ryx::api::Context;
using quarn::ryx::api::VectorParam;

// The kv_c and k_pe rows of token i go side by side into the row
// slot_mapping[i] of the latent-attention cache. A negative slot marks a
// token without a cache slot: it is skipped. The cache's block count is not
// passed and the "kv_cache" region covers max(num_tokens, block_size) rows
// only, so every other slot must lie in [0, num_blocks * block_size): the
// caller's contract. kv_lora_rank + pe_dim is at most 6144 / sizeof(T). T is
// float, float16, bfloat16 or int8; TID int, long or long long; TS long or
// long long.
template <typename T, typename TID, typename TS>
int concat_and_cache_mla(Context* ctx, const T* kv_c, const T* k_pe, const TID* slot_mapping,
                         T* kv_cache, TS num_tokens, TS kv_lora_rank, TS pe_dim, TS block_size);

// Keys (and values, when value and v_cache are both given) of a packed batch
// into per-slot "BHLD" caches. With a scale array its elements are quantised
// as above into an int8 cache, or stored as that integer in a cache of the
// input's type; an int8 cache without scale keeps the low 8 bits of the
// element truncated to a 32-bit integer (0 for NaN and beyond that range).
// head_dim must be a multiple of 64. (T, TC): (float16, float16),
// (bfloat16, bfloat16), (float16, int8), (bfloat16, int8).
template <typename T, typename TC>
int store_kv_cache(Context* ctx, const T* key, const T* value, TC* k_cache, TC* v_cache,
                   const int* slot_id, const int* offset, const int* x_lod, const float* key_scale,
                   const float* value_scale, int64_t batch, int64_t token_num, int64_t num_slots,
                   int64_t max_seq_len, int64_t num_heads, int64_t head_dim);

// Keys and values of a packed batch quantised into per-sequence "BHLD" int8
// caches; batch is below 2048. The sizes of k and v are not passed: they
// must hold x_lod[batch] rows. T is float16, float or bfloat16.
template <typename T>
int store_cache_quant(Context* ctx, const T* k, const T* v, signed char* k_cache,
                      signed char* v_cache, const float* k_scale, const float* v_scale,
                      const int* x_lod, const int* offset, int64_t batch, int64_t max_seq_len,
                      int64_t num_heads, int64_t head_dim);

// Packed rows read back from a per-slot "BHLD" cache: 16-bit caches bit for
// bit, int8 caches times k_scale_inv (only read for int8 caches) converted
// under the process-wide modes. (TC, T, TID): (float16, float16, int),
// (int8, float16, int), (bfloat16, bfloat16, int), (int8, bfloat16, int).
template <typename TC, typename T, typename TID>
int load_kv_cache(Context* ctx, const TC* k_cache, T* k, const TID* slot_id, const TID* offset,
                  const TID* x_lod, const float* k_scale_inv, int64_t token_num, int64_t batch,
                  int64_t num_slots, int64_t max_seq_len, int64_t num_heads, int64_t head_dim);

// Appends the new tokens of each sequence i to row i of a "BLHD" or
// per-sequence "BHLD" cache at positions offset[i] ...; the tokens are packed
// (fixed_len 0: "BLHD" token rows, "BHLD" one [H][len][D] block per
// sequence) or padded to fixed_len tokens per sequence. Every offset is
// checked. T is float16 or float, TID int or long.
template <typename T, typename TID>
int copycache(Context* ctx, const T* x, T* y, const VectorParam<TID>& x_lods,
              const VectorParam<TID>& offset, int64_t batch, int64_t max_seq_len,
              int64_t num_heads, int64_t head_dim, int64_t fixed_len, std::string layout);

// The latent-attention cache rows of each sequence, followed through its
// row of the block table ([batch][max_blocks_per_seq]), as packed output
// rows: sequence i owns output rows seq_lod[i] .. seq_lod[i+1] - 1 and its
// token t comes from row block_table[i * M + t / block_size] * block_size +
// t % block_size. The caches' block count is not passed: block ids must name
// existing blocks. T is float16, bfloat16 or float; TID is int.
template <typename T, typename TID>
int gather_cache(Context* ctx, const T* kv_c_cache, const T* k_pe_cache, T* kv_c, T* k_pe,
                 int64_t kv_lora_rank, int64_t pe_dim, VectorParam<TID> seq_lod,
                 const TID* block_table, int64_t block_size, int64_t max_blocks_per_seq);
// The same from one combined cache whose rows hold both parts.
template <typename T, typename TID>
int gather_cache(Context* ctx, const T* kv_cache, T* kv_c, T* k_pe, int64_t kv_lora_rank,
                 int64_t pe_dim, VectorParam<TID> seq_lod, const TID* block_table,
                 int64_t block_size, int64_t max_blocks_per_seq);

}  // namespace infer_ops
