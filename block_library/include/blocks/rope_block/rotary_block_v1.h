// The rotary position embedding of variable-length batches, table form: the
// queries and keys of the sequences query_lod_vp describes (batch + 1 token
// offsets, host array), packed token after token, rotated with a cosine
// block followed by a sine block of max_position_len rows each. Token i of
// sequence s takes row position_offset_vp[s] + i of both blocks (row i when
// the offsets are empty); the query and key heads of a token share the row.
//
// rotary_embedding_v1 picks one applier by pos_type and runs it once:
//   ROPE_HALF                          apply_rotary_pos_emb_half: GPT-J pairs over
//                                      the first head_dim / 2 elements of every
//                                      head, the second half passed through
//   ROPE_NEOX                          apply_rotary_pos_emb_neox: NeoX pairs (i,
//                                      i + head_dim / 2) over whole heads
//   ROPE_2D, ALIBI, RELATIVE,          return 4: nothing written, nothing thrown
//   ROPE_NEOX_NTK
//   any other value (NONE, ABS, ROPE,  apply_rotary_pos_emb: GPT-J interleaved
//   ROPE_GPTJ, out of the enumeration) pairs (2i, 2i + 1) over whole heads
// The table has exactly four dimensions (tested first, also for the refused
// types); its memory holds 2 * max_position_len rows as wide as the rotated
// part of a head (head_dim, head_dim / 2 for ROPE_HALF), one value per
// element. k_head_num -1 means head_num.
//
// Sizes: tokens = the last offset of query_lod_vp; query and emb_query hold
// tokens * head_num * head_dim elements, key and emb_key tokens * k_head_num
// * head_dim (the half applier: query's dimension 0 tokens); no size is
// negative. emb_query and emb_key may be query and key (the layers rotate in
// place). Rows past the table are refused by the operators.
//
// Each applier returns 0 or throws std::runtime_error through check (this
// source and a line below; the element-type tests name the tensor header);
// std::out_of_range for a half-applier query without dimensions;
// std::domain_error when rt_guard is not the innermost guard. The block
// returns 0 or 4. The work is enqueued on the context's stream and the call
// returns without waiting. The half applier's scratch (a copy of query and
// key) comes from rt_guard and returns when the caller ends it.
//
// (TX, TW): (float16, float), (float, float), (bfloat16, float), (bfloat16,
// bfloat16), (float16, float16), for the block and each applier.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename TX, typename TW>
DMT_EXPORT int rotary_embedding_v1(DMTContext* xctx, const Tensor* query, const Tensor* key,
                                   Tensor* emb_query, Tensor* emb_key,
                                   const Tensor* rotary_pos_emb, int64_t head_num,
                                   int64_t k_head_num, int64_t head_dim,
                                   int64_t max_position_len, const std::string& query_format,
                                   const VectorParam<int>& position_offset_vp,
                                   const VectorParam<int>& query_lod_vp,
                                   PosEmbeddingType pos_type);

// The appliers, one signature (k_head_num resolved, never -1).
#define DMT_ROTARY_APPLIER(name)                                                              \
  template <typename TX, typename TW>                                                         \
  DMT_EXPORT int name(api::Context* ctx, RuntimeGuard* rt_guard, const Tensor* query,         \
                      const Tensor* key, Tensor* emb_query, Tensor* emb_key,                  \
                      const Tensor* rotary_pos_emb, int64_t q_head_num, int64_t k_head_num,   \
                      int64_t head_dim, int64_t max_position_len,                             \
                      const std::string& query_format,                                        \
                      const VectorParam<int>& position_offset_vp,                             \
                      const VectorParam<int>& query_lod_vp);
DMT_ROTARY_APPLIER(apply_rotary_pos_emb)
DMT_ROTARY_APPLIER(apply_rotary_pos_emb_neox)
DMT_ROTARY_APPLIER(apply_rotary_pos_emb_half)
#undef DMT_ROTARY_APPLIER

// The lines a failure of the table-form rotary block reports.
namespace rotary_v1_line {
constexpr int kGptjSizes = 30;     // GPT-J applier: a negative size, a short buffer or table
constexpr int kGptj = 40;          // vsl_rotary_embedding_gptj failed
constexpr int kHalfSizes = 64;     // half applier: a negative size or a short buffer
constexpr int kHalfScratch = 70;   // half applier: the guard had no memory for a half
constexpr int kQuerySplit = 76;    // half applier: the query split failed
constexpr int kKeySplit = 84;      // half applier: the key split failed
constexpr int kHalfRotate = 101;   // half applier: the rotation of the first halves failed
constexpr int kQueryConcat = 110;  // half applier: the query concat failed
constexpr int kKeyConcat = 117;    // half applier: the key concat failed
constexpr int kNeoxSizes = 145;    // NeoX applier: a negative size, a short buffer or table
constexpr int kNeox = 155;         // vsl_rotary_embedding_neox failed
constexpr int kTableRank = 176;    // the table has not exactly four dimensions
constexpr int kApplier = 214;      // the applier's status was not 0
}  // namespace rotary_v1_line

}  // namespace quarn::ryx::dmtblock
