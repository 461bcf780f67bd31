// The table-form rotary block and its three appliers: GPT-J and NeoX over
// whole heads through their variable-length operators, and GPT-J over the
// first half of every head, built from a split, the whole-head applier on
// the first halves and a concat.
#include "blocks/rope_block/rotary_block_v1.h"

#include <vector>

#include "core/check.h"
#include "infer_ops/rope.h"
#include "rope_common.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

namespace {

namespace line = rotary_v1_line;

// query and emb_query hold tokens * q_heads * head_dim elements, key and
// emb_key tokens * k_heads * head_dim, and the table `table_count`.
bool whole_heads_fit(const Tensor& query, const Tensor& key, const Tensor& emb_query,
                     const Tensor& emb_key, int64_t tokens, int64_t q_heads, int64_t k_heads,
                     int64_t head_dim, const Tensor& table, int64_t table_count) {
  // A negative or overflowing size becomes -1 here, which holds refuses, so a bad size cannot pass
  // as a small one. With 10 tokens and head_dim 64, 4 query heads need 2560 elements and 2 key
  // heads 1280.
  const int64_t q_count = rope::product({tokens, q_heads, head_dim});
  const int64_t k_count = rope::product({tokens, k_heads, head_dim});
  return rope::holds(query, q_count) && rope::holds(emb_query, q_count) &&
         rope::holds(key, k_count) && rope::holds(emb_key, k_count) &&
         rope::holds(table, table_count);
}

}  // namespace

// Rotates whole heads in the GPT-J form. The token count comes from the last offset of
// query_lod_vp: offsets {0, 3, 8} mean 8 tokens, and every tensor is measured against that before
// the operator runs. Input and output may be the same tensors, which is how
// apply_rotary_pos_emb_half calls it.
template <typename TX, typename TW>
int apply_rotary_pos_emb(api::Context* ctx, RuntimeGuard*, const Tensor* query, const Tensor* key,
                         Tensor* emb_query, Tensor* emb_key, const Tensor* rotary_pos_emb,
                         int64_t q_head_num, int64_t k_head_num, int64_t head_dim,
                         int64_t max_position_len, const std::string& query_format,
                         const VectorParam<int>& position_offset_vp,
                         const VectorParam<int>& query_lod_vp) {
  TX* k_emb = emb_key->data<TX>();
  TX* q_emb = emb_query->data<TX>();
  const TW* table = rotary_pos_emb->data<TW>();
  const TX* k = key->data<TX>();
  const TX* q = query->data<TX>();
  // One table value per element: a cosine block and a sine block of
  // max_position_len rows of head_dim.
  check(whole_heads_fit(*query, *key, *emb_query, *emb_key, rope::lod_tokens(query_lod_vp),
                        q_head_num, k_head_num, head_dim, *rotary_pos_emb,
                        rope::product({2, max_position_len, head_dim})),
        __FILE__, line::kGptjSizes);
  // The key's head count travels separately from the query's, so the key may have a different
  // number of heads.
  const int ret = infer_ops::vsl_rotary_embedding_gptj<TX, TW, int>(
      ctx, q, k, table, q_emb, k_emb, query_lod_vp, 1, max_position_len, q_head_num, head_dim,
      query_format, position_offset_vp, "NORMAL", k_head_num, false);
  check(ret == 0, __FILE__, line::kGptj);
  return ret;
}

// Works as the GPT-J applier does, with the same size rules for heads and table, but through the
// NeoX operator. The RuntimeGuard goes unused in both; it is there so that all three appliers fit
// the one function pointer type in rotary_embedding_v1.
template <typename TX, typename TW>
int apply_rotary_pos_emb_neox(api::Context* ctx, RuntimeGuard*, const Tensor* query,
                              const Tensor* key, Tensor* emb_query, Tensor* emb_key,
                              const Tensor* rotary_pos_emb, int64_t q_head_num,
                              int64_t k_head_num, int64_t head_dim, int64_t max_position_len,
                              const std::string& query_format,
                              const VectorParam<int>& position_offset_vp,
                              const VectorParam<int>& query_lod_vp) {
  TX* k_emb = emb_key->data<TX>();
  TX* q_emb = emb_query->data<TX>();
  const TW* table = rotary_pos_emb->data<TW>();
  const TX* k = key->data<TX>();
  const TX* q = query->data<TX>();
  // With max_position_len 2048 and head_dim 64 the table must hold 2 * 2048 * 64 = 262144 values.
  check(whole_heads_fit(*query, *key, *emb_query, *emb_key, rope::lod_tokens(query_lod_vp),
                        q_head_num, k_head_num, head_dim, *rotary_pos_emb,
                        rope::product({2, max_position_len, head_dim})),
        __FILE__, line::kNeoxSizes);
  // The whole head is the rotated window.
  const int ret = infer_ops::vsl_rotary_embedding_neox<TX, TW, int, false, true>(
      ctx, q, k, table, q_emb, k_emb, query_lod_vp, 1, max_position_len, q_head_num, head_dim,
      head_dim, std::string(query_format), position_offset_vp, "NORMAL", k_head_num, false);
  check(ret == 0, __FILE__, line::kNeox);
  return ret;
}

// Rotates the first half of each head and carries the second half over unchanged. Each head is
// split into scratch, the real_ tensors taking the first half and the half_ tensors the second;
// the real_ tensors are rotated in place, and each pair is joined again into the output. The order
// is fixed: both splits come before the rotation, which takes query and key together, and the
// joins come last.
template <typename TX, typename TW>
int apply_rotary_pos_emb_half(api::Context* ctx, RuntimeGuard* rt_guard, const Tensor* query,
                              const Tensor* key, Tensor* emb_query, Tensor* emb_key,
                              const Tensor* rotary_pos_emb, int64_t q_head_num,
                              int64_t k_head_num, int64_t head_dim, int64_t max_position_len,
                              const std::string& query_format,
                              const VectorParam<int>& position_offset_vp,
                              const VectorParam<int>& query_lod_vp) {
  // Query and key share this token count, so the key is measured by the query's dimension 0.
  const int64_t num_tokens = query->get_dim(0);
  // The width of each half, and the head width the inner rotation sees: 32 for a head_dim of 64.
  const int64_t rotary_dim = head_dim / 2;
  const int64_t q_count = rope::product({num_tokens, q_head_num, head_dim});
  const int64_t k_count = rope::product({num_tokens, k_head_num, head_dim});
  // The batch's tokens are rows of query and key.
  check(rope::holds(*query, q_count) && rope::holds(*emb_query, q_count) &&
            rope::holds(*key, k_count) && rope::holds(*emb_key, k_count) &&
            rope::lod_tokens(query_lod_vp) <= num_tokens,
        __FILE__, line::kHalfSizes);
  // The head count stays and only the width halves: 10 tokens of 4 query heads at rotary_dim 32
  // give {10, 128}.
  const std::vector<int64_t> half_q_shape{num_tokens, q_head_num * rotary_dim};
  const std::vector<int64_t> half_k_shape{num_tokens, k_head_num * rotary_dim};

  // The scratch comes through rt_guard, two tensors for the query and two for the key, each half
  // the size of its source.
  Tensor real_query(rt_guard, query->dtype(), half_q_shape, false, false, L3, "");
  Tensor half_query(rt_guard, query->dtype(), half_q_shape, false, false, L3, "");
  Tensor real_key(rt_guard, key->dtype(), half_k_shape, false, false, L3, "");
  Tensor half_key(rt_guard, key->dtype(), half_k_shape, false, false, L3, "");
  // An exhausted guard leaves a half without memory: refused before any
  // operator is handed the null pointer.
  const bool q_needs = q_count > 0 && rotary_dim > 0, k_needs = k_count > 0 && rotary_dim > 0;
  // A side without elements is exempt, because a null pointer is no sign of exhaustion when
  // nothing was asked for. An empty batch therefore gets past this test.
  check((!q_needs || (real_query.raw_data() != nullptr && half_query.raw_data() != nullptr)) &&
            (!k_needs || (real_key.raw_data() != nullptr && half_key.raw_data() != nullptr)),
        __FILE__, line::kHalfScratch);

  const std::vector<int64_t> rotary_split{rotary_dim, rotary_dim};
  {
    TX* rq = real_query.data<TX>();
    TX* hq = half_query.data<TX>();
    const TX* q = query->data<TX>();
    // Each row is one head of one token, so a cut along axis 1 halves every head: 40 rows of 64
    // become two pieces of 40 rows of 32. Splitting the flat {tokens, heads * head_dim} rows
    // instead would separate whole heads from each other.
    const int ret = api::split<TX>(ctx, q, {rq, hq}, {num_tokens * q_head_num, head_dim},
                                   rotary_split, 1);
    check(ret == 0, __FILE__, line::kQuerySplit);
  }
  {
    TX* rk = real_key.data<TX>();
    TX* hk = half_key.data<TX>();
    const TX* k = key->data<TX>();
    // The same cut with the key's own row count, which differs from the query's when k_head_num
    // does.
    const int ret = api::split<TX>(ctx, k, {rk, hk}, {num_tokens * k_head_num, head_dim},
                                   rotary_split, 1);
    check(ret == 0, __FILE__, line::kKeySplit);
  }
  {
    // Passing rotary_dim as the head width makes the inner size test ask for a half-width table: 2
    // * 2048 * 32 = 131072 values for 2048 positions. The scratch passes that test because the
    // batch's tokens were already found to be at most num_tokens.
    const int ret = apply_rotary_pos_emb<TX, TW>(
        ctx, rt_guard, &real_query, &real_key, &real_query, &real_key, rotary_pos_emb, q_head_num,
        k_head_num, rotary_dim, max_position_len, query_format, position_offset_vp, query_lod_vp);
    check(ret == 0, __FILE__, line::kHalfRotate);
  }
  {
    // The output is first written here, after the query's values have gone into scratch.
    TX* y = emb_query->data<TX>();
    const TX* rq = real_query.data<TX>();
    const TX* hq = half_query.data<TX>();
    const std::vector<int64_t> piece{num_tokens * q_head_num, rotary_dim};
    // The rotated half goes first and the untouched one second, the order of the split; swapping
    // them would exchange the halves of every head.
    const int ret = api::concat<TX>(ctx, {rq, hq}, y, {piece, piece}, 1);
    check(ret == 0, __FILE__, line::kQueryConcat);
  }
  int ret = 0;
  {
    TX* y = emb_key->data<TX>();
    const TX* rk = real_key.data<TX>();
    const TX* hk = half_key.data<TX>();
    const std::vector<int64_t> piece{num_tokens * k_head_num, rotary_dim};
    // Joins the key's halves in the same order, and its status becomes the return value.
    ret = api::concat<TX>(ctx, {rk, hk}, y, {piece, piece}, 1);
    check(ret == 0, __FILE__, line::kKeyConcat);
  }
  return ret;
}

// Picks the applier for pos_type and forwards the call to it. Only the table's rank and the key's
// head count are settled here; the sizes are tested inside the chosen applier, where the token
// count and the rotated width are known.
template <typename TX, typename TW>
int rotary_embedding_v1(DMTContext* xctx, const Tensor* query, const Tensor* key,
                        Tensor* emb_query, Tensor* emb_key, const Tensor* rotary_pos_emb,
                        int64_t head_num, int64_t k_head_num, int64_t head_dim,
                        int64_t max_position_len, const std::string& query_format,
                        const VectorParam<int>& position_offset_vp,
                        const VectorParam<int>& query_lod_vp, PosEmbeddingType pos_type) {
  // Rank alone is tested: the appliers size the table from max_position_len and head_dim, not from
  // its dimensions.
  check(rotary_pos_emb->shape().size() == 4, __FILE__, line::kTableRank);
  // -1 means as many key heads as query heads. It must be replaced before the call, since the
  // appliers' size products refuse a negative factor.
  if (k_head_num == -1) k_head_num = head_num;
  using Applier = int (*)(api::Context*, RuntimeGuard*, const Tensor*, const Tensor*, Tensor*,
                          Tensor*, const Tensor*, int64_t, int64_t, int64_t, int64_t,
                          const std::string&, const VectorParam<int>&, const VectorParam<int>&);
  Applier rope_func = nullptr;
  switch (pos_type) {
    case ROPE_HALF: rope_func = apply_rotary_pos_emb_half<TX, TW>; break;
    case ROPE_NEOX: rope_func = apply_rotary_pos_emb_neox<TX, TW>; break;
    // These four kinds have no applier here and return 4 before any operator runs.
    case ROPE_2D:
    case ALIBI:
    case RELATIVE:
    case ROPE_NEOX_NTK: return 4;
    // Any kind not named above is rotated as whole-head GPT-J, so a newly added enumerator would
    // land here unless it gets its own case.
    default: rope_func = apply_rotary_pos_emb<TX, TW>; break;
  }
  const int ret = rope_func(xctx->get_context(), xctx->get_rt_guard(), query, key, emb_query,
                            emb_key, rotary_pos_emb, head_num, k_head_num, head_dim,
                            max_position_len, query_format, position_offset_vp, query_lod_vp);
  check(ret == 0, __FILE__, line::kApplier);
  return ret;
}

// Instantiates the dispatcher and all three appliers for one pair of data and table types, so the
// appliers can also be called directly.
#define DMT_ROTARY_V1(TX, TW)                                                                    \
  template DMT_EXPORT int rotary_embedding_v1<TX, TW>(                                           \
      DMTContext*, const Tensor*, const Tensor*, Tensor*, Tensor*, const Tensor*, int64_t,       \
      int64_t, int64_t, int64_t, const std::string&, const VectorParam<int>&,                    \
      const VectorParam<int>&, PosEmbeddingType);                                                \
  template DMT_EXPORT int apply_rotary_pos_emb<TX, TW>(                                          \
      api::Context*, RuntimeGuard*, const Tensor*, const Tensor*, Tensor*, Tensor*,              \
      const Tensor*, int64_t, int64_t, int64_t, int64_t, const std::string&,                     \
      const VectorParam<int>&, const VectorParam<int>&);                                         \
  template DMT_EXPORT int apply_rotary_pos_emb_neox<TX, TW>(                                     \
      api::Context*, RuntimeGuard*, const Tensor*, const Tensor*, Tensor*, Tensor*,              \
      const Tensor*, int64_t, int64_t, int64_t, int64_t, const std::string&,                     \
      const VectorParam<int>&, const VectorParam<int>&);                                         \
  template DMT_EXPORT int apply_rotary_pos_emb_half<TX, TW>(                                     \
      api::Context*, RuntimeGuard*, const Tensor*, const Tensor*, Tensor*, Tensor*,              \
      const Tensor*, int64_t, int64_t, int64_t, int64_t, const std::string&,                     \
      const VectorParam<int>&, const VectorParam<int>&);

// Each pair names data type, then table type.
DMT_ROTARY_V1(float16, float)
DMT_ROTARY_V1(float, float)
DMT_ROTARY_V1(bfloat16, float)
DMT_ROTARY_V1(bfloat16, bfloat16)
DMT_ROTARY_V1(float16, float16)

}  // namespace quarn::ryx::dmtblock
