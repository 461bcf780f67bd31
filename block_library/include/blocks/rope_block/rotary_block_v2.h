// The rotary position embedding by per-token position ids: token t of query
// and key ([token][head][head_dim], "BLHD") is rotated with entry
// position_id[t] of the table. The table has exactly four dimensions:
// dimension 1 is the default max_position_len and dimension 3 the rotary
// width rotary_dim.
//
//   ROPE_NEOX  rotary_embedding_neox in place on emb_query and emb_key (query
//              and key are copied into them first when they are other
//              tensors); entry = one row of rotary_dim / 2 cosines then
//              rotary_dim / 2 sines; the first rotary_dim elements of every
//              head rotate in NeoX pairs; position ids DT_INT64. With a float
//              table and 16-bit data: return 1, nothing written.
//   ROPE_GPTJ  rotary_embedding_gptj from query and key into emb_query and
//              emb_key; entry = a cosine row then a sine row, rotary_dim wide,
//              which is head_dim (whole heads) or head_dim / 2 (the first half
//              rotated, the second copied); position ids DT_INT32.
//   any other  return 4, nothing written (also ROPE and ROPE_HALF).
//
// k_head_num -1 means head_num; a negative token_nums means query's
// dimension 0 (std::out_of_range without one), a negative max_position_len
// the table's dimension 1. Sizes: query, key, emb_query and emb_key hold
// tokens * heads * head_dim elements (key heads for key), position_id tokens
// ids, the table max_position_len entries; no head count or head_dim is
// negative.
//
// Returns the rotation operator's status unchanged (its refusals included:
// a NeoX rotary_dim that is not a positive multiple of 16 or exceeds
// head_dim, no tokens, a device without a kernel), 1 or 4 as above. Throws
// std::runtime_error through check for a table of another rank (this
// source, line 23, first), a query_format other than "BLHD" (line 24), and
// the size tests below; the element-type tests name the tensor header. The
// work is enqueued on the context's stream; nothing is allocated.
//
// (TX, TW): (float16, float), (bfloat16, float), (float16, float16),
// (float, float), (bfloat16, bfloat16).
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename TX, typename TW>
DMT_EXPORT int rotary_embedding_v2(DMTContext* xctx, const Tensor* query, const Tensor* key,
                                   Tensor* emb_query, Tensor* emb_key,
                                   const Tensor* rotary_pos_emb, const Tensor* position_id,
                                   const std::string& query_format, PosEmbeddingType pos_type,
                                   int64_t head_num, int64_t k_head_num, int64_t head_dim,
                                   int64_t token_nums, int64_t max_position_len);

// The lines a failure of rotary_embedding_v2 reports.
namespace rotary_v2_line {
constexpr int kTableRank = 23;   // the table has not exactly four dimensions
constexpr int kFormat = 24;      // query_format is not "BLHD"
constexpr int kNeoxSizes = 52;   // NeoX: a negative size or a short buffer
constexpr int kGptjWidth = 71;   // GPT-J: rotary_dim neither head_dim nor head_dim / 2
constexpr int kGptjSizes = 73;   // GPT-J: a negative size or a short buffer
}  // namespace rotary_v2_line

}  // namespace quarn::ryx::dmtblock
