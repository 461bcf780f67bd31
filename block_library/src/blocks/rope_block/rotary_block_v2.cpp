// The position-id rotary block: NeoX in place, GPT-J out of place.
#include "blocks/rope_block/rotary_block_v2.h"

#include <type_traits>

#include "core/check.h"
#include "infer_ops/basic.h"
#include "infer_ops/rope.h"
#include "rope_common.h"

namespace quarn::ryx::dmtblock {

namespace {

namespace line = rotary_v2_line;

// The tensors of the call hold what the operator reads and writes.
bool heads_fit(const Tensor& query, const Tensor& key, const Tensor& emb_query,
               const Tensor& emb_key, int64_t tokens, int64_t q_heads, int64_t k_heads,
               int64_t head_dim) {
  // As in the table-form block, a bad size turns into -1 and fails the test. Outputs are held to
  // the same counts as their inputs.
  const int64_t q_count = rope::product({tokens, q_heads, head_dim});
  const int64_t k_count = rope::product({tokens, k_heads, head_dim});
  return rope::holds(query, q_count) && rope::holds(emb_query, q_count) &&
         rope::holds(key, k_count) && rope::holds(emb_key, k_count);
}

}  // namespace

// Rotates query and key by explicit position ids. The NeoX path copies the inputs into the outputs
// where they differ and rotates there; the GPT-J path reads the inputs and writes the outputs
// directly. The ids are read as int64_t for NeoX and as int for GPT-J, so the caller must match
// their type to pos_type. Mixed data and table types under NeoX return 1, and any other kind
// returns 4.
template <typename TX, typename TW>
int rotary_embedding_v2(DMTContext* xctx, const Tensor* query, const Tensor* key,
                        Tensor* emb_query, Tensor* emb_key, const Tensor* rotary_pos_emb,
                        const Tensor* position_id, const std::string& query_format,
                        PosEmbeddingType pos_type, int64_t head_num, int64_t k_head_num,
                        int64_t head_dim, int64_t token_nums, int64_t max_position_len) {
  check(rotary_pos_emb->shape().size() == 4, __FILE__, line::kTableRank);
  check(query_format == "BLHD", __FILE__, line::kFormat);
  api::Context* ctx = xctx->get_context();
  const int64_t real_k_head_num = k_head_num == -1 ? head_num : k_head_num;
  // The table's last dimension sets the rotated width, which may be narrower than a head.
  const int64_t rotary_dim = rotary_pos_emb->get_dim(3);
  // A negative token count or position limit is taken from the tensors: dimension 0 of the query,
  // dimension 1 of the table.
  const int64_t real_token_nums = token_nums < 0 ? query->get_dim(0) : token_nums;
  const int64_t real_max_position_len =
      max_position_len < 0 ? rotary_pos_emb->get_dim(1) : max_position_len;

  if (pos_type == ROPE_NEOX) {
    // The NeoX operator takes the table in the data's own type, or float
    // with float data.
    constexpr bool mixed = !std::is_same_v<TX, TW>;
    // Decided at compile time, so the NeoX operator is never instantiated for a mixed pair such as
    // float16 data with a float table.
    if constexpr (mixed) {
      return 1;
    } else {
      const TW* table = rotary_pos_emb->data<TW>();
      TX* k_emb = emb_key->data<TX>();
      TX* q_emb = emb_query->data<TX>();
      const int64_t* positions = position_id->data<int64_t>();
      // The operator reads no row count: the ids must name rows of the table.
      check(heads_fit(*query, *key, *emb_query, *emb_key, real_token_nums, head_num,
                      real_k_head_num, head_dim) &&
                rope::holds(*position_id, real_token_nums) &&
                rope::holds(*rotary_pos_emb, rope::product({real_max_position_len, rotary_dim})),
            __FILE__, line::kNeoxSizes);
      // The rotation is in place: other output tensors start as copies.
      const int64_t q_count = rope::product({real_token_nums, head_num, head_dim});
      const int64_t k_count = rope::product({real_token_nums, real_k_head_num, head_dim});
      // Equal pointers mean the caller already works in place, so no copy is needed; an empty
      // query is skipped as well. A failed copy returns its status before anything is rotated.
      if (query->unsafe_data<TX>() != q_emb && q_count > 0) {
        const int ret = infer_ops::copy<TX>(ctx, query->data<TX>(), q_emb, q_count);
        if (ret != 0) return ret;
      }
      // Tested apart from the query, so one of the two may be in place while the other is copied.
      if (key->unsafe_data<TX>() != k_emb && k_count > 0) {
        const int ret = infer_ops::copy<TX>(ctx, key->data<TX>(), k_emb, k_count);
        if (ret != 0) return ret;
      }
      return infer_ops::rotary_embedding_neox<TX, TW, long>(
          ctx, positions, q_emb, k_emb, table, rotary_dim, head_num, real_k_head_num, head_dim,
          real_token_nums);
    }
  }
  if (pos_type != ROPE_GPTJ) return 4;

  // Given the width test below, true means the table is head_dim / 2 wide: for a head_dim of 64, a
  // width of 64 gives false, 32 gives true, and 48 is refused.
  const bool is_half_rotary = rotary_dim < head_dim;
  const int* positions = position_id->data<int>();
  TX* k_emb = emb_key->data<TX>();
  TX* q_emb = emb_query->data<TX>();
  const TW* table = rotary_pos_emb->data<TW>();
  const TX* k = key->data<TX>();
  const TX* q = query->data<TX>();
  // The operator takes no width: any table narrower than a head is read as
  // head_dim / 2 wide, so another width would take the wrong rows.
  check(rotary_dim == head_dim || rotary_dim == head_dim / 2, __FILE__, line::kGptjWidth);
  // The table counts two runs of rotary_dim per position here, against one for NeoX: 2048
  // positions at width 32 need 2048 * 2 * 32 = 131072 values.
  check(heads_fit(*query, *key, *emb_query, *emb_key, real_token_nums, head_num, real_k_head_num,
                  head_dim) &&
            rope::holds(*position_id, real_token_nums) &&
            rope::holds(*rotary_pos_emb, rope::product({real_max_position_len, 2, rotary_dim})),
        __FILE__, line::kGptjSizes);
  // The operator learns the table's width only through is_half_rotary.
  return infer_ops::rotary_embedding_gptj<TX, TW, int>(ctx, q, k, table, q_emb, k_emb, positions,
                                                       real_max_position_len, head_num,
                                                       real_k_head_num, head_dim, real_token_nums,
                                                       is_half_rotary);
}

#define DMT_ROTARY_V2(TX, TW)                                                                  \
  template DMT_EXPORT int rotary_embedding_v2<TX, TW>(                                         \
      DMTContext*, const Tensor*, const Tensor*, Tensor*, Tensor*, const Tensor*, const Tensor*, \
      const std::string&, PosEmbeddingType, int64_t, int64_t, int64_t, int64_t, int64_t);

// The first two pairs are mixed and so serve GPT-J only; the other three serve both kinds.
DMT_ROTARY_V2(float16, float)
DMT_ROTARY_V2(bfloat16, float)
DMT_ROTARY_V2(float16, float16)
DMT_ROTARY_V2(float, float)
DMT_ROTARY_V2(bfloat16, bfloat16)

}  // namespace quarn::ryx::dmtblock
