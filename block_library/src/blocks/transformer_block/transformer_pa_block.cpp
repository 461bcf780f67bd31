// The paged-attention decoder layers: one body per step (prefill, decoding)
// over the forms' GEMM, feed-forward and attention blocks, chosen when the
// call starts.
#include "blocks/transformer_block/transformer_pa_block.h"

#include <type_traits>
#include <vector>

#include "blocks/attention_block/core_attention_block.h"
#include "blocks/fc_block/fc_block.h"
#include "blocks/fc_block/quant2d.h"
#include "blocks/ffn_block/ffn_block.h"
#include "blocks/rope_block/rotary_block_v2.h"
#include "core/check.h"
#include "core/dist/distribution.h"
#include "infer_ops/paged_cache.h"
#include "infer_ops/rms_norm.h"
#include "layer_common.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

namespace {

using api::Activation_t;

// This switch and the three below are read at their first call and kept for the life of the
// process. The values they expect differ: USE_FAST_BF16_FC wants the word true, so setting it to 1
// leaves it off, while the others want 1.
bool use_stable() {
  static const bool on = layer::env_is("DMT_STABLE", "1");
  return on;
}
bool use_fast_fc_bf16() {
  static const bool on = layer::env_is("USE_FAST_BF16_FC", "true");
  return on;
}
// Picks the last type argument of the prefill attention block, float16 instead of float. The forms
// with bfloat16 activations ignore it.
bool use_fa_ew_fp16() {
  static const bool on = layer::env_is("DMT_FA_ACCUM_FP16", "1");
  return on;
}
// Heeded in prefill alone; decoding sums the ranks with separate all_reduce calls whatever this
// says.
bool use_fc_all_reduce() {
  static const bool on = layer::env_is("DMT_FC_ALL_REDUCE", "1");
  return on;
}

using FcFunc = int (*)(DMTContext*, const Tensor*, const Tensor*, Tensor*, const Tensor*,
                       const Activation_t&, bool, bool, float, float, int, int, bool, bool);
using FfnFunc = int (*)(DMTContext*, const Tensor*, const Tensor*, const Tensor*, Tensor*,
                        const Tensor*, bool, const Tensor*, const Activation_t&, bool, bool,
                        const Tensor*, bool, bool, bool);
using ContextAttnFunc = int (*)(DMTContext*, const Tensor*, const Tensor*, const Tensor*, Tensor*,
                                const TransformerParam&, const TransformerVsl&);

// The blocks of a form <T, TW>. The GEMM and feed-forward blocks take int8
// rows in the int8-weight form; `fast` is USE_FAST_BF16_FC, which only the
// all-bfloat16 form heeds.
template <class T, class TW>
struct Form;

// The base for float16 activations. Its functions return block instantiations as plain pointers,
// so pa_layer picks them once and then runs the same steps for each form.
template <>
struct Form<float16, float16> {
  static constexpr bool quant = false;
  static FcFunc fc(bool) { return &dmt_fc_block<float16, float16, float16, float16>; }
  static FfnFunc ffn(bool) { return &dmt_ffn_block<float16, float16, float16, float16>; }
  static ContextAttnFunc context_attn(bool fp16_accum) {
    return fp16_accum ? &dmt_context_core_attenion_block<float16, float16, float16>
                      : &dmt_context_core_attenion_block<float16, float16, float>;
  }
  static int decoder_attn(DMTContext* xctx, const Tensor* q, Tensor* kc, Tensor* vc, Tensor* o,
                          const TransformerParam& p, const TransformerVsl& vsl) {
    return dmt_decoder_core_attenion_block<float16, float16, float16>(xctx, q, kc, vc, o, p, vsl,
                                                                     nullptr);
  }
};

// Replaces the GEMM and feed-forward blocks and hides the base's quant flag; both attention blocks
// are inherited, because attention still works on float16 rows.
template <>
struct Form<float16, int8_t> : Form<float16, float16> {
  static constexpr bool quant = true;
  static FcFunc fc(bool) { return &dmt_fc_block<int8_t, int8_t, float16, int8_t>; }
  static FfnFunc ffn(bool) { return &dmt_ffn_block<int8_t, int8_t, float16, int8_t>; }
};

// The flag changes the last type argument of the GEMM and feed-forward blocks: float16 when fast,
// float otherwise. Since decoding passes false, it runs with float whatever the environment says.
template <>
struct Form<bfloat16, bfloat16> {
  static constexpr bool quant = false;
  static FcFunc fc(bool fast) {
    return fast ? &dmt_fc_block<bfloat16, bfloat16, bfloat16, float16>
                : &dmt_fc_block<bfloat16, bfloat16, bfloat16, float>;
  }
  static FfnFunc ffn(bool fast) {
    return fast ? &dmt_ffn_block<bfloat16, bfloat16, bfloat16, float16>
                : &dmt_ffn_block<bfloat16, bfloat16, bfloat16, float>;
  }
  static ContextAttnFunc context_attn(bool) {
    return &dmt_context_core_attenion_block<bfloat16, bfloat16, float>;
  }
  static int decoder_attn(DMTContext* xctx, const Tensor* q, Tensor* kc, Tensor* vc, Tensor* o,
                          const TransformerParam& p, const TransformerVsl& vsl) {
    return dmt_decoder_core_attenion_block<bfloat16, bfloat16, bfloat16>(xctx, q, kc, vc, o, p,
                                                                        vsl, nullptr);
  }
};

// Inherits the bfloat16 attention blocks and quant = false. The weights are float16, so fc and ffn
// return one block each and ignore the flag.
template <>
struct Form<bfloat16, float16> : Form<bfloat16, bfloat16> {
  static FcFunc fc(bool) { return &dmt_fc_block<bfloat16, float16, bfloat16, float16>; }
  static FfnFunc ffn(bool) { return &dmt_ffn_block<bfloat16, float16, bfloat16, float16>; }
};

// The scratch of one call, in the order it is taken. The 16-bit forms never
// quantise, so their int8 buffer is a one-element placeholder instead of a
// full copy of the hidden state.
struct Scratch {
  // Takes the buffers from the call's guard, the quantisation buffer first. q_buf, attn_out and
  // local_quant_buffer are views over global_q_buf, global_attn_out and quant_buffer, so writing
  // one of a pair destroys the other's contents. The order of steps in pa_layer depends on this.
  Scratch(RuntimeGuard* g, const layer::Sizes& s, DataType dt, bool quant) {
    if (quant) {
      quant_buffer = Tensor(g, DT_INT8, {s.m, s.q_hidden}, false, true, L3, "");
    } else {
      quant_buffer = Tensor(g, dt, {1, 1}, false, true, L3, "");
    }
    local_quant_buffer = Tensor(quant_buffer.raw_data(), quant_buffer.max_data(),
                                quant_buffer.perchannel_scale(), quant_buffer.dtype(),
                                {s.m, s.local_q});
    qkv_buf = Tensor(g, dt, {s.m, s.local_qkv}, false, false, L3, "");
    global_q_buf = Tensor(g, dt, {s.m, s.q_hidden}, false, false, L3, "");
    q_buf = Tensor(global_q_buf.raw_data(), dt, {s.m, s.local_q});
    // Keeps the plain sum of input and attention output from the post-attention norm until the
    // closing addition. It shares memory with no other buffer here.
    norm_buf = Tensor(g, dt, {s.m, s.q_hidden}, false, false, L3, "");
    k_buf = Tensor(g, dt, {s.m, s.local_kv}, false, false, L3, "");
    v_buf = Tensor(g, dt, {s.m, s.local_kv}, false, false, L3, "");
    global_attn_out = Tensor(g, dt, {s.m, s.q_hidden}, false, false, L3, "");
    attn_out = Tensor(global_attn_out.raw_data(), dt, {s.m, s.local_q});
  }

  Tensor quant_buffer, local_quant_buffer, qkv_buf, global_q_buf, q_buf, norm_buf, k_buf, v_buf,
      global_attn_out, attn_out;
};

// What both steps check before any device work, and the sizes they run with.
struct Call {
  layer::Sizes s;
  bool rotate;  // the weights hold a rotary table
};

// Tests the pointers before reading a dimension, then takes the row count from the input for both
// steps; out must match it. All four norm vectors are required, biases included. Throws on the
// first failed check, before scratch is taken.
Call check_call(const Tensor* input, const Tensor* p_k_cache, const Tensor* p_v_cache,
                const Tensor* out, const TransformerParam& p, const TransformerWeight& w) {
  check(input != nullptr && out != nullptr && p_k_cache != nullptr && p_v_cache != nullptr,
        __FILE__, __LINE__);
  Call c;
  c.s = layer::sizes_of(input->get_dim(0), p, __FILE__, __LINE__);
  layer::check_matrix(input, c.s.m, c.s.q_hidden, __FILE__, __LINE__);
  layer::check_matrix(out, c.s.m, c.s.q_hidden, __FILE__, __LINE__);
  // The norms read scale and bias vectors of the residual width.
  check(w.input_layernorm_weight != nullptr && w.input_layernorm_bias != nullptr &&
            w.attention_out_layernorm_weight != nullptr &&
            w.attention_out_layernorm_bias != nullptr,
        __FILE__, __LINE__);
  // The rotary operators read one position id per token.
  c.rotate = layer::has_data(w.rotary_pos_embedding);
  // A longer position tensor is accepted. Without a table the positions are not looked at, so they
  // may be null.
  if (c.rotate) {
    check(p.position != nullptr && p.position->numel() >= c.s.m, __FILE__, __LINE__);
  }
  return c;
}

// The smoothing factors multiply the local attention columns.
template <class T>
const T* smooth_of(const Tensor* smooth, const layer::Sizes& s) {
  // Null means that no smoothing step is run, in any of the forms. Otherwise there must be at
  // least local_q factors, as the multiplication reads one per column.
  if (!layer::has_data(smooth)) return nullptr;
  const T* d = smooth->data<T>();
  check(smooth->numel() >= s.local_q, __FILE__, __LINE__);
  return d;
}

// Runs one layer for either step; `decoding` is a template argument, so each step is its own
// instantiation. Keys and values go into the paged cache before attention in both. Prefill
// attention then works on k_buf and v_buf, decoding attention on the caches. A failing step
// throws, so 0 is the one value returned, and caches or output may be partly written by then.
template <class T, class TW, class TKV, bool decoding>
int pa_layer(DMTContext* xctx, RYXCLContext_t ryxcl_ctx, const Tensor* input, Tensor* p_k_cache,
             Tensor* p_v_cache, Tensor* out, const TransformerParam& param,
             const TransformerWeight& weight, const TransformerVsl& vsl) {
  static_assert(std::is_same_v<T, TKV>, "the caches hold the activation type");
  using F = Form<T, TW>;
  const bool fast_bf16 = decoding ? false : use_fast_fc_bf16();
  const FcFunc fc_func = F::fc(fast_bf16);
  const FfnFunc ffn_func = F::ffn(fast_bf16);
  api::Context* ctx = xctx->get_context();
  RuntimeGuard* guard = xctx->get_rt_guard();
  Distribution dist = *getDistInstance(ryxcl_ctx, ctx->get_stream());

  // Comes ahead of the scratch and the device calls, as do the lookups of the norm vectors and
  // data pointers below, so that a bad argument throws while the caches are still untouched.
  const Call c = check_call(input, p_k_cache, p_v_cache, out, param, weight);
  const layer::Sizes& s = c.s;
  // One new token per sequence: the split covers batch_size rows.
  if (decoding) check(param.batch_size == s.m, __FILE__, __LINE__);
  const float* ln_w = layer::float_data(weight.input_layernorm_weight, s.q_hidden, __FILE__, __LINE__);
  const float* ln_b = layer::float_data(weight.input_layernorm_bias, s.q_hidden, __FILE__, __LINE__);
  const float* post_w =
      layer::float_data(weight.attention_out_layernorm_weight, s.q_hidden, __FILE__, __LINE__);
  const float* post_b =
      layer::float_data(weight.attention_out_layernorm_bias, s.q_hidden, __FILE__, __LINE__);
  const T* smooth = smooth_of<T>(weight.attention_out_smooth, s);
  const T* x = input->data<T>();
  T* y = out->data<T>();
  TKV* k_cache = p_k_cache->data<TKV>();
  TKV* v_cache = p_v_cache->data<TKV>();

  if (decoding) {
    // The decode attention block takes its paged path; the flag stays set.
    const_cast<TransformerParam&>(param).use_page_attn = true;
  }
  const PageAttnParam& pa = param.page_attn;
  const bool stable_mode = use_stable();
  Scratch b(guard, s, DataTypeToEnum<T>::value, F::quant);
  const int qm = F::quant ? 1 : 0;  // scale modes of the int8 GEMM inputs

  // Puts the normalised input in global_q_buf, the memory that q_buf views. The projection has to
  // read it before the split writes the queries there.
  check(infer_ops::rms_layer_norm<T, float>(ctx, x, b.global_q_buf.data<T>(), s.m, s.q_hidden,
                                            param.input_layernorm_eps, ln_w, ln_b, nullptr,
                                            false) == 0,
        __FILE__, __LINE__);
  check(quant2d<T>(ctx, &b.global_q_buf, &b.quant_buffer, nullptr, int(s.m), int(s.q_hidden)) == 0,
        __FILE__, __LINE__);
  check(fc_func(xctx, F::quant ? &b.quant_buffer : &b.global_q_buf, weight.qkv_weight, &b.qkv_buf,
                weight.qkv_bias, Activation_t(api::LINEAR, 0.0f), false, true, 1.0f, 0.0f, qm, qm,
                stable_mode, false) == 0,
        __FILE__, __LINE__);
  if (decoding) {
    const std::vector<T*> qkv_list{b.q_buf.data<T>(), b.k_buf.data<T>(), b.v_buf.data<T>()};
    // Cuts each row along axis 1 into queries, keys and values. With local_q = 512 and local_kv =
    // 128 they start at columns 0, 512 and 640 of a 768-wide row; the prefill copies below use the
    // same layout.
    check(api::split<T>(ctx, b.qkv_buf.data<T>(), qkv_list, {s.m, s.local_qkv},
                        {s.local_q, s.local_kv, s.local_kv}, 1) == 0,
          __FILE__, __LINE__);
  } else {
    const T* qkv = b.qkv_buf.data<T>();
    check(api::copy2d<T>(ctx, qkv, b.q_buf.data<T>(), s.m, s.local_qkv, s.local_q, s.local_q) == 0,
          __FILE__, __LINE__);
    check(api::copy2d<T>(ctx, qkv + s.local_q, b.k_buf.data<T>(), s.m, s.local_qkv, s.local_kv,
                         s.local_kv) == 0,
          __FILE__, __LINE__);
    check(api::copy2d<T>(ctx, qkv + s.local_q + s.local_kv, b.v_buf.data<T>(), s.m, s.local_qkv,
                         s.local_kv, s.local_kv) == 0,
          __FILE__, __LINE__);
  }
  if (c.rotate) {
    // Rotates in place, with one position id per row from param.position, so no sequence offsets
    // or row bounds are passed, unlike in the per-slot layers.
    check(rotary_embedding_v2<T, T>(xctx, &b.q_buf, &b.k_buf, &b.q_buf, &b.k_buf,
                                    weight.rotary_pos_embedding, param.position, "BLHD",
                                    param.get_pos_emb(), s.local_q_heads, s.local_kv_heads,
                                    param.head_dim, -1, -1) == 0,
          __FILE__, __LINE__);
  }
  // Writes the s.m new rows to the places named by slot_mapping, in blocks of block_size. It
  // follows the rotation so that the cached keys are rotated ones, and precedes attention because
  // the decoding block gets its keys and values from the caches alone. head_dim is passed twice,
  // for keys and for values.
  check(infer_ops::reshape_and_cache<TKV, int>(ctx, b.k_buf.data<T>(), b.v_buf.data<T>(), k_cache,
                                               v_cache, pa.slot_mapping, s.m, pa.block_num,
                                               s.local_kv_heads, param.head_dim, param.head_dim,
                                               pa.block_size) == 0,
        __FILE__, __LINE__);
  if (decoding) {
    check(F::decoder_attn(xctx, &b.q_buf, p_k_cache, p_v_cache, &b.attn_out, param, vsl) == 0,
          __FILE__, __LINE__);
  } else {
    // Prefill attends over the rows of this call, so just these buffers are passed, not the
    // caches.
    const ContextAttnFunc attn_func = F::context_attn(use_fa_ew_fp16());
    check(attn_func(xctx, &b.q_buf, &b.k_buf, &b.v_buf, &b.attn_out, param, vsl) == 0, __FILE__,
          __LINE__);
  }
  // Scales each column of the attention output in place. It must stay ahead of the quantisation
  // below, or the int8 rows would lack the factors.
  if (smooth != nullptr) {
    T* a = b.attn_out.data<T>();
    check(api::broadcast_mul<T>(ctx, smooth, a, a, {1, s.local_q}, {s.m, s.local_q}) == 0, __FILE__,
          __LINE__);
  }
  check(quant2d<T>(ctx, &b.attn_out, &b.local_quant_buffer, nullptr, int(s.m), int(s.local_q)) == 0,
        __FILE__, __LINE__);
  // Prefill may fuse the two rank sums into the GEMM blocks, which then add
  // the bias once themselves.
  const bool fused_sum = !decoding && use_fc_all_reduce();
  // With a separate sum, a bias added on each of 4 ranks would be counted 4 times, so the choice
  // of who adds it goes through bias_for_sum. The fused form takes the bias as it is.
  const Tensor* out_bias =
      fused_sum ? weight.attention_out_bias
                : layer::bias_for_sum(weight.attention_out_bias, dist, param.mp_size, __FILE__,
                                      __LINE__);
  // Reads attn_out and overwrites global_q_buf, where the queries were; attention is done with
  // them by now.
  check(fc_func(xctx, F::quant ? &b.local_quant_buffer : &b.attn_out, weight.attention_out_weight,
                &b.global_q_buf, out_bias, Activation_t(api::LINEAR, 0.0f), false, true, 1.0f, 0.0f,
                qm, qm, stable_mode, fused_sum) == 0,
        __FILE__, __LINE__);
  // The norm that follows needs complete rows, since the norm of one rank's part is not a part of
  // the norm.
  if (param.mp_size > 1 && !fused_sum) {
    dist.all_reduce(&b.global_q_buf, RYXCL_ADD);
  }
  // Adds the layer's original input to the projection. The normalised sum goes to global_attn_out,
  // replacing the attention output, and the plain sum to norm_buf. This norm has an epsilon of its
  // own, distinct from the input norm's.
  check(infer_ops::add_rms_layer_norm<T, float>(
            ctx, b.global_q_buf.data<T>(), x, b.global_attn_out.data<T>(), s.m, s.q_hidden,
            param.post_attention_layernorm_eps, post_w, post_b, nullptr, b.norm_buf.data<T>(),
            nullptr, false) == 0,
        __FILE__, __LINE__);
  check(quant2d<T>(ctx, &b.global_attn_out, &b.quant_buffer, nullptr, int(s.m), int(s.q_hidden)) ==
            0,
        __FILE__, __LINE__);
  // Its input is whole rows of q_hidden columns, not the local ones, and its result replaces the
  // projection in global_q_buf, which the norm above has already taken in.
  check(ffn_func(xctx, F::quant ? &b.quant_buffer : &b.global_attn_out, weight.ffn_inter_weight,
                 weight.ffn_outer_weight, &b.global_q_buf, weight.ffn_outer_smooth,
                 param.fast_swish_glu, nullptr, Activation_t(api::SWISH_GLU, 0.0f), false, true,
                 nullptr, true, stable_mode, fused_sum) == 0,
        __FILE__, __LINE__);
  if (param.mp_size > 1 && !fused_sum) {
    dist.all_reduce(&b.global_q_buf, RYXCL_ADD);
  }
  // Adds the residual kept in norm_buf to the feed-forward result. Each rank holds complete rows
  // at this point, so each ends with the same full output.
  check(api::add<T>(ctx, b.global_q_buf.data<T>(), b.norm_buf.data<T>(), y, s.m * s.q_hidden) == 0,
        __FILE__, __LINE__);
  return 0;
}

}  // namespace

// Prefill entry. The switches for the fast bfloat16 GEMM, the float16 accumulation and the fused
// rank sum take effect on this path alone; DMT_STABLE applies to decoding too.
template <typename TX, typename TW, typename TKV>
int dmt_context_transformer_pa_block(DMTContext* xctx, RYXCLContext_t ryxcl_ctx,
                                     const Tensor* input, Tensor* p_k_cache, Tensor* p_v_cache,
                                     Tensor* out, const TransformerParam& param,
                                     const TransformerWeight& weight, const TransformerVsl& vsl) {
  return pa_layer<TX, TW, TKV, false>(xctx, ryxcl_ctx, input, p_k_cache, p_v_cache, out, param,
                                      weight, vsl);
}

// Decoding entry. The input must have exactly batch_size rows, one new token per sequence, or the
// call throws.
template <typename T, typename TW, typename TKV>
int dmt_decoder_transformer_pa_block(DMTContext* xctx, RYXCLContext_t ryxcl_ctx,
                                     const Tensor* input, Tensor* p_k_cache, Tensor* p_v_cache,
                                     Tensor* out, const TransformerParam& param,
                                     const TransformerWeight& weight, const TransformerVsl& vsl) {
  return pa_layer<T, TW, TKV, true>(xctx, ryxcl_ctx, input, p_k_cache, p_v_cache, out, param,
                                    weight, vsl);
}

// Emits both steps of one form. The bodies are in this source file, so a form without a line below
// leaves its callers with a link error.
#define DMT_PA_LAYERS(T, TW, TKV)                                                               \
  template DMT_EXPORT int dmt_context_transformer_pa_block<T, TW, TKV>(                         \
      DMTContext*, RYXCLContext_t, const Tensor*, Tensor*, Tensor*, Tensor*,                     \
      const TransformerParam&, const TransformerWeight&, const TransformerVsl&);                 \
  template DMT_EXPORT int dmt_decoder_transformer_pa_block<T, TW, TKV>(                         \
      DMTContext*, RYXCLContext_t, const Tensor*, Tensor*, Tensor*, Tensor*,                     \
      const TransformerParam&, const TransformerWeight&, const TransformerVsl&);

// The first and third arguments must agree, or the assertion in pa_layer stops the build. A new
// pair of activation and weight types also needs its own Form specialisation.
DMT_PA_LAYERS(float16, float16, float16)
DMT_PA_LAYERS(float16, int8_t, float16)
DMT_PA_LAYERS(bfloat16, bfloat16, bfloat16)
DMT_PA_LAYERS(bfloat16, float16, bfloat16)

}  // namespace quarn::ryx::dmtblock
