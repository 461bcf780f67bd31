// Rotary position embedding of queries and keys from caller-supplied cos/sin
// tables.
//
// GPT-J rotates the interleaved pairs (2i, 2i+1) of a head, NeoX pairs element
// i with element i + rot_dim / 2. T is the element type of the queries and
// keys (float, float16 or bfloat16), TW that of the table (float, or T), TID
// that of the position ids (int or long).
#pragma once

#include <cstdint>
#include <string>

#include "framework/float16.h"
#include "ryxapi/context.h"
#include "ryxapi/records.h"

namespace infer_ops {

using quarn::ryx::api::Context;
using quarn::ryx::api::VectorParam;

// Out of place: q_emb and k_emb are q and k with the first rot elements of
// every head rotated in GPT-J pairs, rot = head_dim (head_dim / 2 with
// rotary_half, the rest of each head copied). Token t takes row p of the table
// [max_pos][2][rot] (rot cos values, then rot sin values, one per element),
// p = positions[t], or t when positions is null; a p in [-max_pos, 0) takes
// row max_pos + p, any other p outside the table a row of zeros.
template <typename T, typename TW, typename TID>
int rotary_embedding_gptj(Context* ctx, const T* q, const T* k, const TW* rotary_pos_emb,
                          T* q_emb, T* k_emb, const TID* positions, int64_t max_pos,
                          int64_t head_num, int64_t k_head_num, int64_t head_dim,
                          int64_t token_num, bool rotary_half);

// In place: the first rot_dim elements of every query and key head rotated in
// NeoX pairs by row positions[t] of cos_sin_cache (rot_dim / 2 cos values,
// then rot_dim / 2 sin values per row). rot_dim is a positive multiple of 16,
// at most head_size; the rows the ids name must exist.
template <typename T, typename TW, typename TID>
int rotary_embedding_neox(Context* ctx, const TID* positions, T* query, T* key,
                          const TW* cos_sin_cache, int64_t rot_dim, int64_t head_num,
                          int64_t kv_head_num, int64_t head_size, int64_t token_num);

// In place, NeoX pairs (d, d + rot_dim / 2) for d < rot_dim / 2: the tokens
// are cut into `sections` segments by section_lod (sections + 1 offsets, the
// last equal to token_num); token m of segment s takes row positions[m] of
// table block s ([sections][max_pos][rot_dim]).
template <typename T>
int rotary_embedding_neox_mrope(Context* ctx, const int64_t* positions, T* query, T* key,
                                const T* cos_sin_cache, int64_t rot_dim, int64_t head_num,
                                int64_t kv_head_num, int64_t head_size, int64_t token_num,
                                int64_t max_pos, int64_t sections,
                                const VectorParam<int>& section_lod);

// GPT-J pairs over a packed variable-length batch: sequence s holds the tokens
// lod[s] .. lod[s+1] - 1, and its token i takes row base(s) + i of the cos and
// the sin block of the table ([2][table_batch][max_len][W]), base(s) =
// (table_batch != 1 ? s * max_len : 0) + (pos_offset given ? pos_offset[s] : 0).
// mode "NORMAL": W = head_dim, one value per element; "HALF_HEAD_DIM":
// W = head_dim / 2, one value per pair. layout "BLHD" ([token][head][dim]) or
// "BHLD" (per sequence [head][token][dim]). k_head_num -1 means head_num;
// flag is accepted with "NORMAL" only and changes nothing.
template <typename T, typename TW, typename TID>
int vsl_rotary_embedding_gptj(Context* ctx, const T* q, const T* k, const TW* rotary_pos_emb,
                              T* q_emb, T* k_emb, const VectorParam<TID>& lod,
                              int64_t table_batch, int64_t max_len, int64_t head_num,
                              int64_t head_dim, const std::string& layout,
                              const VectorParam<TID>& pos_offset, const std::string& mode,
                              int64_t k_head_num, bool flag);

// NeoX pairs over a packed variable-length batch, token-major ("BLHD"):
// sequence s holds the tokens lod[s] .. lod[s+1] - 1 (at most 1024
// sequences), and its token j takes row r0(s) + j of the cos and the sin
// block of the table ([2][table_batch][max_len][rot_dim], a value per
// element), r0(s) = (table_batch != 1 ? s * max_len : 0) + (pos_offset
// given ? pos_offset[s] : 0); those rows must lie in the table. In every
// head the window of rot_dim <= 256 elements (the first, or the last with
// tail) is rotated in the pairs (l, l + rot_dim / 2), the rest of the head
// copied; q goes to q_emb and, with with_k, k to k_emb (either may be its
// input). mode must be "NORMAL"; k_heads -1 means q_heads. flag changes
// nothing; with bfloat16 data and a float table it needs rot_dim a multiple
// of 64. 64-bit offsets run on the CPU only.
template <typename T, typename TW, typename TID, bool tail, bool with_k>
int vsl_rotary_embedding_neox(Context* ctx, const T* q, const T* k, const TW* rotary_pos_emb,
                              T* q_emb, T* k_emb, const VectorParam<TID>& lod,
                              int64_t table_batch, int64_t max_len, int64_t q_heads,
                              int64_t head_dim, int64_t rot_dim, std::string layout,
                              const VectorParam<TID>& pos_offset, std::string mode,
                              int64_t k_heads, bool flag);

}  // namespace infer_ops
