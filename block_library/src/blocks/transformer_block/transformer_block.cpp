// The dense decoder layers over per-slot caches: the checks before any device
// work, the fused or separate split/rotary/cache step, and one body per step
// (prefill, decoding) for the 16-bit and int8-weight forms.
#include "blocks/transformer_block/transformer_block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "blocks/attention_block/core_attention_block.h"
#include "blocks/fc_block/fc_block.h"
#include "blocks/fc_block/quant2d.h"
#include "blocks/ffn_block/ffn_block.h"
#include "blocks/norm_block/add_rmsnorm_block.h"
#include "blocks/norm_block/add_rmsnorm_parallel_block.h"
#include "blocks/attention_block/core_reshape_cache_block.h"
#include "blocks/rope_block/rotary_block_v1.h"
#include "core/check.h"
#include "core/dist/distribution.h"
#include "infer_ops/fusion.h"
#include "infer_ops/gemm.h"
#include "layer_common.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

namespace {

using api::Activation_t;

// RYX_FUSED_SPLIT_ROPE_CACHE: the fused split/rotary/cache operator unless
// the variable is exactly "0". Read once per process.
bool fused_split_rope_cache() {
  // The function-local static is initialised on the first call, even when several threads arrive
  // together, so changing the environment afterwards has no effect on later layers.
  static const bool on = !layer::env_is("RYX_FUSED_SPLIT_ROPE_CACHE", "0");
  return on;
}

// The fused operators' rotary mode of a rotary type; any other type throws.
std::string get_rotary_type(PosEmbeddingType pos_type) {
  // The strings are the names handed to the fused operators as their rotary mode. The map is built
  // on the first call and shared by later ones.
  static const std::map<PosEmbeddingType, std::string> rotary_map{
      {ROPE, "NORMAL"}, {ROPE_HALF, "HALF_HEAD_DIM"}, {ROPE_NEOX, "NEOX"}};
  // The lookup uses find so that a type without an entry is noticed and throws, instead of an
  // empty mode reaching the operator.
  const auto it = rotary_map.find(pos_type);
  check(it != rotary_map.end(), __FILE__, __LINE__);
  return it->second;
}

// The blocks of a form: int8 rows into the int8-weight GEMMs.
template <class TW>
constexpr bool per_token_quant = std::is_same_v<TW, int8_t>;

// The scratch of one call, in the order it is taken. The int8 activations
// always ask for on-chip memory; the 16-bit forms never quantise and keep a
// one-element placeholder.
struct Scratch {
  // Takes the buffers from the call's guard. `where` places the 16-bit buffers: prefill passes GM
  // and decoding passes L3. Three of the tensors are views over another one's memory, so the order
  // of the steps in the layer bodies decides which contents are valid at a given moment.
  Scratch(RuntimeGuard* g, const layer::Sizes& s, bool quant, AllocType where) {
    qkv_buf = Tensor(g, DT_FLOAT16, {s.m, s.local_qkv}, false, false, where, "");
    global_q_buf = Tensor(g, DT_FLOAT16, {s.m, s.q_hidden}, false, false, where, "");
    // A view over the start of global_q_buf with rows packed at local_q columns. With m = 4,
    // q_hidden = 1024 and local_q = 512 it covers the first 2048 of 4096 elements. The normalised
    // input held there must therefore be consumed by the QKV projection before the queries are
    // written, and the queries by attention before the output projection writes global_q_buf
    // again.
    q_buf = Tensor(global_q_buf.raw_data(), DT_FLOAT16, {s.m, s.local_q});
    global_norm_buf = Tensor(g, DT_FLOAT16, {s.m, s.q_hidden}, false, false, where, "");
    k_buf = Tensor(g, DT_FLOAT16, {s.m, s.local_kv}, false, false, where, "");
    v_buf = Tensor(g, DT_FLOAT16, {s.m, s.local_kv}, false, false, where, "");
    global_attn_out = Tensor(g, DT_FLOAT16, {s.m, s.q_hidden}, false, false, where, "");
    // Shares memory with global_attn_out: the attention result must have passed through the output
    // projection before the post-attention norm writes its rows here.
    attn_out = Tensor(global_attn_out.raw_data(), DT_FLOAT16, {s.m, s.local_q});
    if (quant) {
      quant_buffer = Tensor(g, DT_INT8, {s.m, s.q_hidden}, false, true, L3, "");
    } else {
      quant_buffer = Tensor(g, DT_FLOAT16, {1, 1}, false, true, L3, "");
    }
    // The same int8 storage seen with local_q columns, together with its maxima and per-channel
    // scales. It carries the attention output between the two uses of quant_buffer, for the QKV
    // input and for the feed-forward input, so each content must be read before the next
    // quantisation.
    local_quant_buffer =
        Tensor(quant_buffer.raw_data(), quant_buffer.max_data(), quant_buffer.perchannel_scale(),
               quant_buffer.dtype(), quant ? std::vector<int64_t>{s.m, s.local_q}
                                           : std::vector<int64_t>{1, 1});
  }

  Tensor qkv_buf, global_q_buf, q_buf, global_norm_buf, k_buf, v_buf, global_attn_out, attn_out,
      quant_buffer, local_quant_buffer;
};

// What a call runs with, after the checks that come before any device work.
struct Call {
  layer::Sizes s;
  bool fused = false;       // the fused split/rotary/cache operator
  bool rotate = false;      // the separate path has a rotary table
  std::string rotary_mode;  // fused: the operator's rotary mode
  int64_t cache_len = 0;    // fused: positions per slot (the table length)
};

// Validates the arguments and settles the path, fused or separate, that the layer body then
// follows without deciding again. m is the number of token rows: prefill takes it from the input,
// decoding passes batch_size, so a decoding input with another row count fails the matrix check. A
// failed check throws before any scratch is taken.
Call check_call(int64_t m, bool prefill, const Tensor* input, const Tensor* input_norm,
                const Tensor* p_k_cache, const Tensor* p_v_cache, const Tensor* out,
                const Tensor* out_norm, const TransformerParam& p, const TransformerWeight& w) {
  check(input != nullptr && out != nullptr && p_k_cache != nullptr && p_v_cache != nullptr,
        __FILE__, __LINE__);
  Call c;
  c.s = layer::sizes_of(m, p, __FILE__, __LINE__);
  const layer::Sizes& s = c.s;
  layer::check_matrix(input, s.m, s.q_hidden, __FILE__, __LINE__);
  layer::check_matrix(out, s.m, s.q_hidden, __FILE__, __LINE__);
  // The normalised tensors are required just in this mode; without it input_norm and out_norm may
  // be null, since the layers then leave them alone. In prefill the row count must also divide by
  // the rank count: 12 rows over 4 ranks give 3 each, while 10 rows throw.
  if (p.use_norm_sp) {
    layer::check_matrix(input_norm, s.m, s.q_hidden, __FILE__, __LINE__);
    layer::check_matrix(out_norm, s.m, s.q_hidden, __FILE__, __LINE__);
    // The parallel norms deal the rows out in equal blocks.
    if (prefill) check(s.m % p.mp_size == 0, __FILE__, __LINE__);
  }
  const PosEmbeddingType pos = p.get_pos_emb();
  // ROPE_HALF takes the separate path even when the switch is on.
  c.fused = fused_split_rope_cache() && pos != ROPE_HALF;
  const Tensor* table = w.rotary_pos_embedding;
  if (c.fused) {
    // The fused operators rotate always; without a table they have nothing
    // to rotate with.
    check(layer::has_data(table), __FILE__, __LINE__);
    c.rotary_mode = get_rotary_type(pos);
    // Dimension 2 of the table is its position count. With a table of 4096 positions, a
    // max_seq_len of 4096 or of 0 passes the next check, and 2048 throws, because the operator
    // would place slots 4096 positions apart while attention looked for them 2048 apart.
    c.cache_len = table->get_dim(2);
    // The operators address the caches by the table length, attention by
    // max_seq_len: both must name one layout, which the caches must hold.
    check(c.cache_len >= 1 && (p.max_seq_len <= 0 || p.max_seq_len == c.cache_len), __FILE__,
          __LINE__);
    check(p.max_batch_size >= 1, __FILE__, __LINE__);
    // Elements one cache needs: slots times heads times positions times head size. For
    // max_batch_size 4, 8 local key/value heads, 1024 positions and head_dim 64 that is 32, then
    // 32768, then 2097152.
    int64_t need = layer::mul(p.max_batch_size, s.local_kv_heads, __FILE__, __LINE__);
    need = layer::mul(layer::mul(need, c.cache_len, __FILE__, __LINE__), p.head_dim, __FILE__,
                      __LINE__);
    // The test compares element counts, not shapes, so a larger cache passes as well.
    check(p_k_cache->numel() >= need && p_v_cache->numel() >= need, __FILE__, __LINE__);
  } else {
    // Here a missing table is allowed: the queries and keys then go on unrotated.
    c.rotate = layer::has_data(table);
  }
  return c;
}

// The mixture-of-experts feed-forward blocks are not part of this library
// yet: the step reports "not implemented" rather than running a dense one.
constexpr int kMoeNotBuilt = 4;

// Prefill of the form <float16, TW, float16, TGEMM>.
// The steps both layers share. Input norm (unless the caller normalised
// across ranks already) and the QKV projection into b.qkv_buf.
template <class TW, class TGEMM>
void norm_and_project_qkv(DMTContext* xctx, const Tensor* input, const Tensor* input_norm,
                          const TransformerParam& param, const TransformerWeight& weight,
                          Scratch& b) {
  constexpr bool quant = per_token_quant<TW>;
  using TQ = std::conditional_t<quant, int8_t, float16>;
  // This choice and the norm's output argument below must name the same buffer, or the projection
  // would read rows that the norm did not write.
  const Tensor* qkv_in = param.use_norm_sp ? input_norm : quant ? &b.quant_buffer : &b.global_q_buf;
  if (!param.use_norm_sp) {
    // The second operand is null because there is no residual to add yet, and so is the output for
    // the sum: this call just normalises.
    check(dmt_add_rmsnorm_block<float16, float16>(
              xctx, input, nullptr, weight.input_layernorm_weight, nullptr, nullptr,
              param.layer_norm_eps, quant ? &b.quant_buffer : &b.global_q_buf, nullptr, false,
              false, false) == 0,
          __FILE__, __LINE__);
  }
  // Once this returns, the normalised rows are used up and global_q_buf is free to receive the
  // queries through q_buf.
  check(dmt_fc_block<TQ, TW, float16, TGEMM>(xctx, qkv_in, weight.qkv_weight, &b.qkv_buf,
                                             weight.qkv_bias, Activation_t(api::LINEAR, 0.0f),
                                             false, true, 1.0f, 0.0f, quant ? 1 : 0, 1, false,
                                             false) == 0,
        __FILE__, __LINE__);
}

// The feed-forward step on the post-attention norm's rows, into
// b.global_q_buf; the mixture-of-experts form is not available.
template <class TW, class TGEMM>
void feed_forward(DMTContext* xctx, const TransformerParam& param, const TransformerWeight& weight,
                  const layer::Sizes& s, Scratch& b) {
  constexpr bool quant = per_token_quant<TW>;
  using TQ = std::conditional_t<quant, int8_t, float16>;
  api::Context* ctx = xctx->get_context();
  if (param.use_moe) {
    check(kMoeNotBuilt == 0, __FILE__, __LINE__);
  } else {
    // In the int8 form this produces the rows the feed-forward block reads. It overwrites what
    // local_quant_buffer held, which is why it has to come after the attention output projection.
    check(quant2d<float16>(ctx, &b.global_attn_out, &b.quant_buffer, nullptr, int(s.m),
                           int(s.q_hidden)) == 0,
          __FILE__, __LINE__);
    // Writes over the attention sum in global_q_buf. That sum is no longer needed there, since the
    // post-attention norm has already put its normalised rows in global_attn_out and the residual
    // in global_norm_buf.
    check(dmt_ffn_block<TQ, TW, float16, TGEMM>(
              xctx, quant ? &b.quant_buffer : &b.global_attn_out, weight.ffn_inter_weight,
              weight.ffn_outer_weight, &b.global_q_buf, weight.ffn_outer_smooth,
              param.fast_swish_glu, nullptr, Activation_t(api::SWISH_GLU, 0.0f), false, true,
              nullptr, true, false, false) == 0,
          __FILE__, __LINE__);
  }
}

// Runs one prefill layer: norm and QKV projection, split and rotation, attention over the new keys
// and values, output projection, rank sum with post-attention norm, feed-forward, and the closing
// residual sum. Attention reads k_buf and v_buf, not the caches, which is why the caches may be
// filled before it (fused path) or at the very end (separate path). A step that fails throws, so 0
// is the sole return value; caches or outputs may already be partly written by then.
template <class TW, class TGEMM>
int context_layer(DMTContext* xctx, const Tensor* input, const Tensor* input_norm,
                  Tensor* p_k_cache, Tensor* p_v_cache, Tensor* out, Tensor* out_norm,
                  TransformerParam& param, const TransformerWeight& weight,
                  const TransformerVsl& vsl) {
  constexpr bool quant = per_token_quant<TW>;
  using TQ = std::conditional_t<quant, int8_t, float16>;  // GEMM activations
  api::Context* ctx = xctx->get_context();
  Distribution dist = *getDistInstance(xctx->get_ryxcl_context(), ctx->get_stream());
  // check_call tests this too, but its first argument already reads the input's dimension, so the
  // null test has to come earlier.
  check(input != nullptr, __FILE__, __LINE__);
  const Call c = check_call(input->get_dim(0), true, input, input_norm, p_k_cache, p_v_cache, out,
                            out_norm, param, weight);
  const layer::Sizes& s = c.s;
  // The int8 output projection reads the smoothed, quantised attention
  // output; without the factors it would read rows nothing wrote.
  if (quant) check(layer::has_data(weight.attention_out_smooth), __FILE__, __LINE__);
  const int64_t longest = layer::longest_slot(param, vsl, __FILE__, __LINE__);
  // This changes the caller's record, which is why prefill takes param by non-const reference. It
  // must be set before the attention block is given param.
  param.max_valid_seqlen = longest;

  Scratch b(xctx->get_rt_guard(), s, quant, GM);
  const int qx = quant ? 1 : 0;
  norm_and_project_qkv<TW, TGEMM>(xctx, input, input_norm, param, weight, b);
  float16* qkv = b.qkv_buf.data<float16>();
  float16* q = b.q_buf.data<float16>();
  float16* k = b.k_buf.data<float16>();
  float16* v = b.v_buf.data<float16>();
  if (c.fused) {
    // One operator splits the QKV rows, rotates queries and keys, and stores keys and values in
    // the slots named by slot_mapping_vp. c.cache_len is passed for both lengths it takes, so the
    // two cannot differ. q, k and v are filled as well, because attention below reads them.
    check(infer_ops::split_neox_cache_kv_encoder<float16, float, float16, int>(
              ctx, qkv, weight.rotary_pos_embedding->data<float>(), nullptr, q, k, v,
              p_k_cache->data<float16>(), p_v_cache->data<float16>(), vsl.usual_lod_vp,
              vsl.slot_mapping_vp, param.batch_size, 1, c.cache_len, s.local_q_heads,
              s.local_kv_heads, param.head_dim, param.max_batch_size, c.cache_len, 1, "BLHD",
              "HLD", c.rotary_mode, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0,
          __FILE__, __LINE__);
  } else {
    // A QKV row holds the query columns, then the keys, then the values. With local_q = 512 and
    // local_kv = 128 the row is 768 wide: the queries start at column 0, the keys at 512 and the
    // values at 640. Each copy steps through the source by the full row and packs the destination.
    check(api::copy2d<float16>(ctx, qkv, q, s.m, s.local_qkv, s.local_q, s.local_q) == 0, __FILE__,
          __LINE__);
    check(api::copy2d<float16>(ctx, qkv + s.local_q, k, s.m, s.local_qkv, s.local_kv, s.local_kv) ==
              0,
          __FILE__, __LINE__);
    check(api::copy2d<float16>(ctx, qkv + s.local_q + s.local_kv, v, s.m, s.local_qkv, s.local_kv,
                               s.local_kv) == 0,
          __FILE__, __LINE__);
    if (c.rotate) {
      const Tensor* table = weight.rotary_pos_embedding;
      // The empty offsets make each sequence start at position 0, and slot_seq_lod_vp gives the
      // row bounds: with bounds 0, 3, 5 the rows take positions 0, 1, 2, 0, 1. Decoding passes the
      // same vector in the offsets place instead, so the two calls are not interchangeable. Inputs
      // and outputs are the same buffers.
      check(rotary_embedding_v1<float16, float>(xctx, &b.q_buf, &b.k_buf, &b.q_buf, &b.k_buf,
                                                table, s.local_q_heads, s.local_kv_heads,
                                                param.head_dim, table->get_dim(2), "BLHD",
                                                VectorParam<int>{}, vsl.slot_seq_lod_vp,
                                                param.get_pos_emb()) == 0,
            __FILE__, __LINE__);
    }
  }
  // Takes its keys and values from this call's buffers, so it does not depend on the caches having
  // been filled.
  check(dmt_context_core_attenion_block<float16, float16, float16>(xctx, &b.q_buf, &b.k_buf,
                                                                   &b.v_buf, &b.attn_out, param,
                                                                   vsl) == 0,
        __FILE__, __LINE__);
  // Applies the factors and quantises in one step, into the storage that held the quantised input
  // norm; the QKV projection has already read that.
  if (quant) {
    // The factors' presence was checked at the start.
    check(infer_ops::smooth_quant2d<float16>(
              ctx, b.attn_out.data<float16>(), weight.attention_out_smooth->data<float16>(),
              nullptr, b.local_quant_buffer.data<int8_t>(), b.local_quant_buffer.perchannel_scale(),
              s.m, s.local_q, false) == 0,
          __FILE__, __LINE__);
  }
  // Each rank adds the bias to its own partial product, and the products are then summed over the
  // ranks. Were it added by each of 4 ranks, the sum would hold it 4 times.
  const Tensor* out_bias =
      layer::bias_for_sum(weight.attention_out_bias, dist, param.mp_size, __FILE__, __LINE__);
  check(dmt_fc_block<TQ, TW, float16, TGEMM>(
            xctx, quant ? &b.local_quant_buffer : &b.attn_out, weight.attention_out_weight,
            &b.global_q_buf, out_bias, Activation_t(api::LINEAR, 0.0f), false, true, 1.0f, 0.0f,
            qx, 1, false, false) == 0,
        __FILE__, __LINE__);
  // The parallel norm gets mp_size and local_rank and stands in for both the rank sum and the
  // norm, so this branch has no all_reduce of its own; adding one would count the ranks' parts
  // twice.
  if (param.use_norm_sp) {
    check(dmt_add_rmsnorm_parallel_block<float16>(
              xctx, &b.global_q_buf, input, weight.attention_out_layernorm_weight,
              param.layer_norm_eps, param.mp_size, param.local_rank, &b.global_attn_out,
              &b.global_norm_buf) == 0,
          __FILE__, __LINE__);
  } else {
    // The sum must come before the norm: each rank holds a part of the projection, and the norm of
    // a part is not a part of the norm. Summing afterwards would also add the residual input once
    // per rank.
    if (param.mp_size > 1) dist.all_reduce(&b.global_q_buf, RYXCL_ADD);
    // Leaves two results: the normalised rows in global_attn_out for the feed-forward step, and
    // the plain sum of input and attention output in global_norm_buf, the residual for the closing
    // addition.
    check(dmt_add_rmsnorm_block<float16, float>(
              xctx, &b.global_q_buf, input, weight.attention_out_layernorm_weight, nullptr,
              nullptr, param.layer_norm_eps, &b.global_attn_out, &b.global_norm_buf, false, false,
              false) == 0,
          __FILE__, __LINE__);
  }
  feed_forward<TW, TGEMM>(xctx, param, weight, s, b);
  // In this mode the layer skipped its own input norm, and the input_layernorm_weight it was given
  // is applied here to the finished output instead. out receives the plain sum and out_norm the
  // normalised rows, the pair that a call in this mode takes as input and input_norm.
  if (param.use_norm_sp) {
    check(dmt_add_rmsnorm_parallel_block<float16>(xctx, &b.global_q_buf, &b.global_norm_buf,
                                                  weight.input_layernorm_weight,
                                                  param.layer_norm_eps, param.mp_size,
                                                  param.local_rank, out_norm, out) == 0,
          __FILE__, __LINE__);
  } else {
    if (param.mp_size > 1) dist.all_reduce(&b.global_q_buf, RYXCL_ADD);
    check(api::add<float16>(ctx, b.global_q_buf.data<float16>(), b.global_norm_buf.data<float16>(),
                            out->data<float16>(), s.m * s.q_hidden) == 0,
          __FILE__, __LINE__);
  }
  // The separate path stores the new keys and values last. k_buf and v_buf have storage of their
  // own, so they still hold the rows as attention saw them, rotated if there was a table. The
  // fused operator has already filled the caches, hence the condition.
  if (!c.fused) {
    check(dmt_core_reshape_cache_block<float16, float16>(xctx, &b.k_buf, &b.v_buf, p_k_cache,
                                                         p_v_cache, true, param, vsl) == 0,
          __FILE__, __LINE__);
  }
  return 0;
}

// One decoding step of the form <float16, TW, float16, TGEMM>.
template <class TW, class TGEMM>
int decoder_layer(DMTContext* xctx, const Tensor* input, const Tensor* input_norm,
                  Tensor* p_k_cache, Tensor* p_v_cache, Tensor* out, Tensor* out_norm,
                  const TransformerParam& param, const TransformerWeight& weight,
                  const TransformerVsl& vsl) {
  constexpr bool quant = per_token_quant<TW>;
  api::Context* ctx = xctx->get_context();
  Distribution dist = *getDistInstance(xctx->get_ryxcl_context(), ctx->get_stream());
  const Call c = check_call(param.batch_size, false, input, input_norm, p_k_cache, p_v_cache, out,
                            out_norm, param, weight);
  const layer::Sizes& s = c.s;

  Scratch b(xctx->get_rt_guard(), s, quant, L3);
  norm_and_project_qkv<TW, TGEMM>(xctx, input, input_norm, param, weight, b);
  float16* qkv = b.qkv_buf.data<float16>();
  float16* q = b.q_buf.data<float16>();
  float16* k = b.k_buf.data<float16>();
  float16* v = b.v_buf.data<float16>();
  if (c.fused) {
    // Also appends the new keys and values to the caches, which the attention step below relies
    // on.
    check(infer_ops::split_neox_cache_kv_decoder<float16, float, float16, float, int>(
              ctx, qkv, weight.rotary_pos_embedding->data<float>(), nullptr, q, k, v,
              p_k_cache->data<float16>(), p_v_cache->data<float16>(), vsl.usual_lod_vp,
              vsl.slot_mapping_vp, param.batch_size, 1, c.cache_len, s.local_q_heads,
              s.local_kv_heads, param.head_dim, param.max_batch_size, c.cache_len, 1, "BLHD",
              "HLD", c.rotary_mode, nullptr, nullptr, nullptr, nullptr) == 0,
          __FILE__, __LINE__);
  } else {
    check(api::split<float16>(ctx, qkv, {q, k, v}, {s.m, s.local_qkv},
                              {s.local_q, s.local_kv, s.local_kv}, 1) == 0,
          __FILE__, __LINE__);
    if (c.rotate) {
      const Tensor* table = weight.rotary_pos_embedding;
      // slot_seq_lod_vp serves as the offsets here and input_or_offset_vp as the row bounds. With
      // one row per sequence, offsets 7 and 3 rotate row 0 at position 7 and row 1 at position 3.
      check(rotary_embedding_v1<float16, float>(xctx, &b.q_buf, &b.k_buf, &b.q_buf, &b.k_buf,
                                                table, s.local_q_heads, s.local_kv_heads,
                                                param.head_dim, table->get_dim(2), "BLHD",
                                                vsl.slot_seq_lod_vp, vsl.input_or_offset_vp,
                                                param.get_pos_emb()) == 0,
            __FILE__, __LINE__);
    }
    // Has to come after the rotation, so that the caches hold rotated keys, and before attention,
    // which is not given k_buf or v_buf. The flag is true in prefill and false here.
    check(dmt_core_reshape_cache_block<float16, float16>(xctx, &b.k_buf, &b.v_buf, p_k_cache,
                                                         p_v_cache, false, param, vsl) == 0,
          __FILE__, __LINE__);
  }
  // The smoothing factors are handed to the attention block, whereas prefill applies them in a
  // separate step afterwards; no smoothing step follows here.
  check(dmt_decoder_core_attenion_block<float16, float16, float16>(
            xctx, &b.q_buf, p_k_cache, p_v_cache, &b.attn_out, param, vsl,
            weight.attention_out_smooth) == 0,
        __FILE__, __LINE__);
  const Tensor* out_bias =
      layer::bias_for_sum(weight.attention_out_bias, dist, param.mp_size, __FILE__, __LINE__);
  const Activation_t linear(api::LINEAR, 0.0f);
  if (!quant) {
    check(dmt_fc_block<float16, float16, float16, float16>(
              xctx, &b.attn_out, weight.attention_out_weight, &b.global_q_buf, out_bias, linear,
              false, true, 1.0f, 0.0f, 0, 1, false, false) == 0,
          __FILE__, __LINE__);
  } else if (param.batch_size > 31) {
    // The int8 form quantises the rows from 32 sequences up; 31 still take the branch below.
    // Either way the weights are int8 and the result lands in global_q_buf, so the steps that
    // follow do not depend on the choice.
    check(quant2d<float16>(ctx, &b.attn_out, &b.local_quant_buffer, nullptr, int(s.m),
                           int(s.local_q)) == 0,
          __FILE__, __LINE__);
    check(dmt_fc_block<int8_t, int8_t, float16, int8_t>(
              xctx, &b.local_quant_buffer, weight.attention_out_weight, &b.global_q_buf, out_bias,
              linear, false, true, 1.0f, 0.0f, 1, 1, false, false) == 0,
          __FILE__, __LINE__);
  } else {
    // Few sequences: the int8 weights against the float16 rows as they are.
    check(dmt_fc_block<float16, int8_t, float16, float16>(
              xctx, &b.attn_out, weight.attention_out_weight, &b.global_q_buf, out_bias, linear,
              false, true, 1.0f, 0.0f, 0, 1, false, false) == 0,
          __FILE__, __LINE__);
  }
  // Sums the ranks' partial projections ahead of the norm, which needs whole rows.
  if (param.mp_size > 1) dist.all_reduce(&b.global_q_buf, RYXCL_ADD);
  check(dmt_add_rmsnorm_block<float16, float>(
            xctx, &b.global_q_buf, input, weight.attention_out_layernorm_weight, nullptr, nullptr,
            param.layer_norm_eps, &b.global_attn_out, &b.global_norm_buf, false, false, false) == 0,
        __FILE__, __LINE__);
  feed_forward<TW, TGEMM>(xctx, param, weight, s, b);
  if (param.mp_size > 1) dist.all_reduce(&b.global_q_buf, RYXCL_ADD);
  // After the sum above each rank holds complete feed-forward rows, so the ordinary norm block
  // serves where prefill needs the parallel one. out and out_norm get the same pair of results as
  // in prefill.
  if (param.use_norm_sp) {
    check(dmt_add_rmsnorm_block<float16, float>(xctx, &b.global_q_buf, &b.global_norm_buf,
                                                weight.input_layernorm_weight, nullptr, nullptr,
                                                param.layer_norm_eps, out_norm, out, false, false,
                                                false) == 0,
          __FILE__, __LINE__);
  } else {
    check(api::add<float16>(ctx, b.global_q_buf.data<float16>(), b.global_norm_buf.data<float16>(),
                            out->data<float16>(), s.m * s.q_hidden) == 0,
          __FILE__, __LINE__);
  }
  return 0;
}

}  // namespace

// Public prefill entry. TX and TKV are fixed to float16 by the assertion, so a form is told apart
// by its weight and GEMM types. param is written to: max_valid_seqlen is set to the longest
// sequence of the call.
template <typename TX, typename TW, typename TKV, typename TGEMM>
int dmt_context_transformer_block(DMTContext* xctx, const Tensor* input, const Tensor* input_norm,
                                  Tensor* p_k_cache, Tensor* p_v_cache, Tensor* out,
                                  Tensor* out_norm, TransformerParam& param,
                                  const TransformerWeight& weight, const TransformerVsl& vsl) {
  static_assert(std::is_same_v<TX, float16> && std::is_same_v<TKV, float16>);
  return context_layer<TW, TGEMM>(xctx, input, input_norm, p_k_cache, p_v_cache, out, out_norm,
                                  param, weight, vsl);
}

// Public decoding entry, with the same fixed types. The layer body takes param as const, so this
// step leaves max_valid_seqlen as it finds it.
template <typename T, typename TW, typename TKV, typename TGEMM>
int dmt_decoder_transformer_block(DMTContext* xctx, const Tensor* input, const Tensor* input_norm,
                                  Tensor* p_k_cache, Tensor* p_v_cache, Tensor* out,
                                  Tensor* out_norm, TransformerParam& param,
                                  const TransformerWeight& weight, const TransformerVsl& vsl) {
  static_assert(std::is_same_v<T, float16> && std::is_same_v<TKV, float16>);
  return decoder_layer<TW, TGEMM>(xctx, input, input_norm, p_k_cache, p_v_cache, out, out_norm,
                                  param, weight, vsl);
}

// Emits both steps for one form. The template bodies live in this source file, so a caller using a
// form not listed below compiles against the declaration but fails to link.
#define DMT_DENSE_LAYERS(T, TW, TKV, TGEMM)                                                    \
  template DMT_EXPORT int dmt_context_transformer_block<T, TW, TKV, TGEMM>(                    \
      DMTContext*, const Tensor*, const Tensor*, Tensor*, Tensor*, Tensor*, Tensor*,           \
      TransformerParam&, const TransformerWeight&, const TransformerVsl&);                     \
  template DMT_EXPORT int dmt_decoder_transformer_block<T, TW, TKV, TGEMM>(                    \
      DMTContext*, const Tensor*, const Tensor*, Tensor*, Tensor*, Tensor*, Tensor*,           \
      TransformerParam&, const TransformerWeight&, const TransformerVsl&);

// A new weight type needs a line here, and per_token_quant must give the right answer for it,
// since that decides which activations the GEMMs read.
DMT_DENSE_LAYERS(float16, float16, float16, float16)
DMT_DENSE_LAYERS(float16, int8_t, float16, int8_t)

}  // namespace quarn::ryx::dmtblock
