// The attention-only blocks over per-slot caches: the checks before any
// device work, then split, rotary, cache append and attention (decoding
// appends first, prefill attends first).
#include "blocks/transformer_block/attention_block.h"

#include <type_traits>

#include "core/check.h"
#include "layer_common.h"
#include "ryxapi/tensor_ops.h"
#include "slot_attention.h"

namespace quarn::ryx::dmtblock {

// Runs attention over slot caches for one decoding step or for a prompt, from an already projected
// QKV input to this rank's share of the attention output. Both functions check sizes, separate Q,
// K and V, and rotate Q and K when a table is given. The decoder then appends K and V to the
// caches and attends to the caches, while the prompt version attends to its fresh K and V and
// fills the caches afterwards. The two offset arrays of vsl swap places in the append calls
// between the steps. No dense projection or rank sum happens here.
template <typename T, typename TKV, typename TGEMM>
int dmt_decoder_attenion_block(DMTContext* xctx, const Tensor* input, Tensor* p_k_cache,
                               Tensor* p_v_cache, Tensor* output, const TransformerWeight& weight,
                               const TransformerParam& param, const TransformerVsl& vsl) {
  // The body works on float16 directly whatever the template arguments say, so another type must
  // fail to compile.
  static_assert(std::is_same_v<T, float16> && std::is_same_v<TKV, float16> &&
                std::is_same_v<TGEMM, float16>);
  RuntimeGuard* guard = xctx->get_rt_guard();
  api::Context* ctx = guard->get_context();
  // The row count is batch_size, one token per sequence. For 3 sequences, 8 heads, 2 key heads,
  // head_dim 64 and mp_size 2, local_q is 256, local_kv is 64 and local_qkv is 384, so input must
  // hold at least 1152 values.
  const layer::Sizes s = layer::sizes_of(param.batch_size, param, __FILE__, __LINE__);
  layer::check_holds(input, s.m, s.local_qkv, __FILE__, __LINE__);
  layer::check_holds(output, s.m, s.local_q, __FILE__, __LINE__);
  // The offset array given to this check is the one the appends below take first; the two must
  // stay the same.
  layer::check_slot_call(p_k_cache, p_v_cache, s, param, vsl, vsl.input_or_offset_vp, s.m, __FILE__,
                         __LINE__);

  const DataType dt = input->dtype();
  Tensor q_buf(guard, dt, {s.m, s.local_q}, false, false, GM, "");
  Tensor k_buf(guard, dt, {s.m, s.local_kv}, false, false, GM, "");
  Tensor v_buf(guard, dt, {s.m, s.local_kv}, false, false, GM, "");
  // Zero rows need no storage, so null data is accepted then; otherwise a failed allocation stops
  // the call here.
  check(s.m == 0 || (q_buf.raw_data() && k_buf.raw_data() && v_buf.raw_data()), __FILE__, __LINE__);

  {
    float16* q = q_buf.data<float16>();
    float16* k = k_buf.data<float16>();
    float16* v = v_buf.data<float16>();
    const float16* x = input->data<float16>();
    check(api::split<float16>(ctx, x, {q, k, v}, {s.m, s.local_qkv},
                              {s.local_q, s.local_kv, s.local_kv}, 1) == 0,
          __FILE__, __LINE__);
  }
  // Rotation must come before the append: the cache then holds rotated keys, and later steps read
  // them without rotating again. V is left as it is.
  if (const Tensor* table = layer::rotary_table(weight.rotary_pos_embedding)) {
    check(layer::rotate(xctx, &q_buf, &k_buf, table, s, param, vsl.slot_seq_lod_vp,
                        vsl.input_or_offset_vp) == 0,
          __FILE__, __LINE__);
  }
  // One new token per sequence: its token-major row is its head-major block.
  check(layer::append(ctx, &k_buf, p_k_cache, vsl.input_or_offset_vp, vsl.slot_seq_lod_vp, param,
                      s) == 0,
        __FILE__, __LINE__);
  // V goes in with the same offsets as K, which keeps the two caches aligned.
  check(layer::append(ctx, &v_buf, p_v_cache, vsl.input_or_offset_vp, vsl.slot_seq_lod_vp, param,
                      s) == 0,
        __FILE__, __LINE__);
  // Attention takes K and V from the caches alone, so both appends must be issued first or the new
  // token could not attend to itself.
  check(layer::attend_cached(ctx, &q_buf, p_k_cache, p_v_cache, output, param, vsl, s) == 0,
        __FILE__, __LINE__);
  return 0;
}

// The prompt step, where a sequence brings several tokens. The row count comes from input, and K
// and V need a change of layout before they can enter the caches.
template <typename TX, typename TKV, typename TGEMM>
int dmt_context_attenion_block(DMTContext* xctx, const Tensor* input, Tensor* p_k_cache,
                               Tensor* p_v_cache, Tensor* output, const TransformerWeight& weight,
                               const TransformerParam& param, const TransformerVsl& vsl) {
  static_assert(std::is_same_v<TX, float16> && std::is_same_v<TKV, float16> &&
                std::is_same_v<TGEMM, float16>);
  api::Context* ctx = xctx->get_context();
  // Tokens of sequences that share a slot add up. Slots {0, 2, 0} with offsets {0, 3, 5, 9} give
  // slot 0 a total of 3 + 4 = 7 and slot 2 a total of 2, so the result is 7.
  const int64_t longest = layer::longest_slot(param, vsl, __FILE__, __LINE__);
  check(input != nullptr, __FILE__, __LINE__);
  const int64_t m = input->get_dim(0);
  const layer::Sizes s = layer::sizes_of(m, param, __FILE__, __LINE__);
  // Signs are tested before the product, since two negative factors would multiply to a positive
  // row count.
  check(param.batch_size >= 0 && param.max_seq_len >= 0, __FILE__, __LINE__);
  // The scratch holds batch_size x max_seq_len rows: no more may be copied.
  const int64_t seq_sum = layer::mul(param.batch_size, param.max_seq_len, __FILE__, __LINE__);
  check(m <= seq_sum, __FILE__, __LINE__);
  layer::check_holds(input, m, s.local_qkv, __FILE__, __LINE__);
  layer::check_holds(output, m, s.local_q, __FILE__, __LINE__);
  layer::check_slot_call(p_k_cache, p_v_cache, s, param, vsl, vsl.slot_seq_lod_vp, m, __FILE__,
                         __LINE__);

  RuntimeGuard* guard = xctx->get_rt_guard();
  const DataType dt = input->dtype();
  // The buffers are sized for the largest batch, but the copies fill only the first m rows. With
  // batch_size 2 and max_seq_len 16 there are 32 rows; an m of 20 leaves the last 12 unwritten.
  Tensor q_buf(guard, dt, {seq_sum, s.local_q}, false, false, GM, "");
  Tensor k_buf(guard, dt, {seq_sum, s.local_kv}, false, false, GM, "");
  Tensor v_buf(guard, dt, {seq_sum, s.local_kv}, false, false, GM, "");
  Tensor k_buf_transpose(guard, dt, {seq_sum, s.local_kv}, false, false, GM, "");
  Tensor v_buf_transpose(guard, dt, {seq_sum, s.local_kv}, false, false, GM, "");
  check(seq_sum == 0 || (q_buf.raw_data() && k_buf.raw_data() && v_buf.raw_data() &&
                         k_buf_transpose.raw_data() && v_buf_transpose.raw_data()),
        __FILE__, __LINE__);

  {
    const float16* x = input->data<float16>();
    float16* q = q_buf.data<float16>();
    check(api::copy2d<float16>(ctx, x, q, m, s.local_qkv, s.local_q, s.local_q) == 0, __FILE__,
          __LINE__);
    float16* k = k_buf.data<float16>();
    check(api::copy2d<float16>(ctx, x + s.local_q, k, m, s.local_qkv, s.local_kv, s.local_kv) == 0,
          __FILE__, __LINE__);
    float16* v = v_buf.data<float16>();
    check(api::copy2d<float16>(ctx, x + s.local_q + s.local_kv, v, m, s.local_qkv, s.local_kv,
                               s.local_kv) == 0,
          __FILE__, __LINE__);
  }
  // Both later readers of k_buf, the attention and the cache append, need the rotated keys, so
  // this comes before them.
  if (const Tensor* table = layer::rotary_table(weight.rotary_pos_embedding)) {
    check(layer::rotate(xctx, &q_buf, &k_buf, table, s, param, VectorParam<int>{},
                        vsl.slot_seq_lod_vp) == 0,
          __FILE__, __LINE__);
  }
  // This reads the token-major buffers, not the caches, so it does not depend on the appends that
  // follow.
  check(layer::attend_new(ctx, &q_buf, &k_buf, &v_buf, output, longest, param, vsl, s) == 0,
        __FILE__, __LINE__);
  // Rows arrive token by token, each holding all heads, while the append takes all tokens of one
  // head together. For one slot with 2 heads and 3 tokens, the order h0 h1, h0 h1, h0 h1 becomes
  // h0 h0 h0, h1 h1 h1.
  check(layer::head_major(ctx, &k_buf, &k_buf_transpose, param, vsl, s) == 0, __FILE__, __LINE__);
  check(layer::head_major(ctx, &v_buf, &v_buf_transpose, param, vsl, s) == 0, __FILE__, __LINE__);
  // The offset arrays are in the reverse order of the decoder's append; swapping them back would
  // mix up source rows and cache positions.
  check(layer::append(ctx, &k_buf_transpose, p_k_cache, vsl.slot_seq_lod_vp, vsl.input_or_offset_vp,
                      param, s) == 0,
        __FILE__, __LINE__);
  check(layer::append(ctx, &v_buf_transpose, p_v_cache, vsl.slot_seq_lod_vp, vsl.input_or_offset_vp,
                      param, s) == 0,
        __FILE__, __LINE__);
  return 0;
}

template DMT_EXPORT int dmt_decoder_attenion_block<float16, float16, float16>(
    DMTContext*, const Tensor*, Tensor*, Tensor*, Tensor*, const TransformerWeight&,
    const TransformerParam&, const TransformerVsl&);
template DMT_EXPORT int dmt_context_attenion_block<float16, float16, float16>(
    DMTContext*, const Tensor*, Tensor*, Tensor*, Tensor*, const TransformerWeight&,
    const TransformerParam&, const TransformerVsl&);

}  // namespace quarn::ryx::dmtblock
