// The parallel attention/MLP layer over per-slot caches: the checks before
// any device work, the attention branch of each step, then the shared tail
// (dense projection, MLP, one rank sum, residual).
#include "blocks/transformer_block/falcon_transformer_block.h"

#include <type_traits>

#include "blocks/fc_block/fc_block.h"
#include "blocks/ffn_block/ffn_block.h"
#include "core/check.h"
#include "core/dist/distribution.h"
#include "infer_ops/layer_norm.h"
#include "layer_common.h"
#include "ryxapi/tensor_ops.h"
#include "slot_attention.h"

namespace quarn::ryx::dmtblock {

namespace {

// Runs one layer whose attention and MLP branches both start from the same input x: out = x + the
// rank sum of dense(attention(LN_attn(x))) + MLP(LN_mlp(x)). Both public steps check the call,
// allocate a Scratch, normalise and project to QKV, run their own attention branch, and finish in
// a shared tail. The decoder fills the caches before attending, the prompt step after the tail.
// Scratch buffers are reused between stages, so the order of the calls is part of the correctness
// of the layer.
const float16* norm_vector(const Tensor* t) { return t != nullptr ? t->data<float16>() : nullptr; }

// The scratch of one call. The queries live in the first rows-times-local
// columns of the buffer that held LN_attn(x) (the QKV projection has read it
// by then), the attention output in the buffer that later takes the MLP
// output (the dense projection has read it by then): the stream runs in
// order.
struct Scratch {
  // A failed allocation is not thrown here but recorded in complete, which the caller must check
  // before using any buffer.
  Scratch(RuntimeGuard* g, const layer::Sizes& s, bool prefill) {
    qkv_buf = Tensor(g, DT_FLOAT16, {s.m, s.local_qkv}, false, false, L3, "");
    global_q_buf = Tensor(g, DT_FLOAT16, {s.m, s.q_hidden}, false, false, L3, "");
    // A view on the memory of global_q_buf, usable only while that buffer lives. It always fits,
    // as local_q is q_hidden / mp_size: with q_hidden 4096 and mp_size 4 the queries are packed as
    // rows of 1024 values and take the first quarter of the buffer.
    q_buf = Tensor(global_q_buf.raw_data(), DT_FLOAT16, {s.m, s.local_q});
    global_norm_buf = Tensor(g, DT_FLOAT16, {s.m, s.q_hidden}, false, false, L3, "");
    k_buf = Tensor(g, DT_FLOAT16, {s.m, s.local_kv}, false, false, L3, "");
    v_buf = Tensor(g, DT_FLOAT16, {s.m, s.local_kv}, false, false, L3, "");
    global_attn_out = Tensor(g, DT_FLOAT16, {s.m, s.q_hidden}, false, false, L3, "");
    // The same arrangement for the attention output, at the start of the buffer the MLP writes
    // later.
    attn_out = Tensor(global_attn_out.raw_data(), DT_FLOAT16, {s.m, s.local_q});
    // The decoder's single-token rows need no change of layout, so these two stay
    // default-constructed there.
    if (prefill) {
      k_buf_transpose = Tensor(g, DT_FLOAT16, {s.m, s.local_kv}, false, false, L3, "");
      v_buf_transpose = Tensor(g, DT_FLOAT16, {s.m, s.local_kv}, false, false, L3, "");
    }
    // The views q_buf and attn_out are not tested, because they share the pointers of buffers that
    // are.
    complete =
        s.m == 0 || (qkv_buf.raw_data() && global_q_buf.raw_data() && global_norm_buf.raw_data() &&
                     k_buf.raw_data() && v_buf.raw_data() && global_attn_out.raw_data() &&
                     (!prefill || (k_buf_transpose.raw_data() && v_buf_transpose.raw_data())));
  }
  // global_q_buf holds in turn LN_attn(x), the local queries, the dense projection and the sum of
  // both branches. global_attn_out holds first the attention output, then the MLP output. A new
  // reader of either must run before the next stage overwrites it.
  Tensor qkv_buf, global_q_buf, q_buf, global_norm_buf, k_buf, v_buf, global_attn_out, attn_out,
      k_buf_transpose, v_buf_transpose;
  // Stays false until the end of the constructor.
  bool complete = false;
};

// The checks of both steps before any device work; the sizes of R rows.
layer::Sizes check_call(bool prefill, const Tensor* input, const Tensor* p_k_cache,
                        const Tensor* p_v_cache, const Tensor* out, const TransformerParam& p,
                        const FalconTransformerWeight& w, const TransformerVsl& vsl) {
  check(input != nullptr, __FILE__, __LINE__);
  const int64_t m = input->get_dim(0);
  const int64_t n = input->get_dim(1);
  // A prompt's row count is whatever input has, but a decoding step must have one row per
  // sequence: with batch_size 3, the exact shape test below refuses an input of 4 rows.
  const layer::Sizes s = layer::sizes_of(prefill ? m : p.batch_size, p, __FILE__, __LINE__);
  check(n == s.q_hidden, __FILE__, __LINE__);
  layer::check_matrix(input, s.m, s.q_hidden, __FILE__, __LINE__);
  layer::check_matrix(out, s.m, s.q_hidden, __FILE__, __LINE__);
  // A norm vector may be absent; one that is given must cover the full residual width.
  for (const Tensor* t : {w.layernorm_attn_weight, w.layernorm_attn_bias, w.layernorm_mlp_weight,
                          w.layernorm_mlp_bias})
    layer::check_vector(t, s.q_hidden, __FILE__, __LINE__);
  // The array chosen matches the first offset array of each step's appends, so a change there has
  // to be made here too.
  layer::check_slot_call(p_k_cache, p_v_cache, s, p, vsl,
                         prefill ? vsl.slot_seq_lod_vp : vsl.input_or_offset_vp, s.m, __FILE__,
                         __LINE__);
  return s;
}

// LN_attn and the QKV projection into b.qkv_buf.
void norm_and_project(DMTContext* xctx, const Tensor* input, const TransformerParam& p,
                      const FalconTransformerWeight& w, const layer::Sizes& s, Scratch& b) {
  api::Context* ctx = xctx->get_context();
  const float16* lw = norm_vector(w.layernorm_attn_weight);
  const float16* lb = norm_vector(w.layernorm_attn_bias);
  // The result goes to global_q_buf, whose start later becomes q_buf. The projection below must
  // therefore be issued before the queries are split out.
  check(infer_ops::nn_layer_norm<float16, float16>(
            ctx, input->data<float16>(), b.global_q_buf.data<float16>(), s.m, s.q_hidden,
            p.layer_norm_eps, lw, lb, nullptr, nullptr, false) == 0,
        __FILE__, __LINE__);
  // Maps q_hidden columns to this rank's local_qkv columns. The bias is passed on all ranks,
  // because this result is kept locally and not summed.
  check(dmt_fc_block<float16, float16, float16, float16>(
            xctx, &b.global_q_buf, w.attn_qkv_weight, &b.qkv_buf, w.attn_qkv_bias,
            api::Activation_t(api::LINEAR, 0.0f), false, true, 1.0f, 0.0f, 0, 0, false, false) == 0,
        __FILE__, __LINE__);
}

// The dense projection of the attention output and the MLP of LN_mlp(x),
// added, summed over the ranks once, plus the residual into out.
void dense_mlp_and_residual(DMTContext* xctx, const Tensor* input, Tensor* out,
                            const TransformerParam& p, const FalconTransformerWeight& w,
                            const layer::Sizes& s, Scratch& b) {
  api::Context* ctx = xctx->get_context();
  Distribution dist = *getDistInstance(xctx->get_ryxcl_context(), ctx->get_stream());
  // The dense product enters the rank sum below, so its bias may come from one rank only.
  const Tensor* dense_bias =
      layer::bias_for_sum(w.attn_dense_bias, dist, p.mp_size, __FILE__, __LINE__);
  const api::Activation_t linear(api::LINEAR, 0.0f);
  // Reads the local_q columns of attention output and writes full-width rows over the queries,
  // which must no longer be needed.
  check(dmt_fc_block<float16, float16, float16, float16>(xctx, &b.attn_out, w.attn_dense_weight,
                                                         &b.global_q_buf, dense_bias, linear, false,
                                                         true, 1.0f, 0.0f, 0, 0, false, false) == 0,
        __FILE__, __LINE__);
  const float16* lw = norm_vector(w.layernorm_mlp_weight);
  const float16* lb = norm_vector(w.layernorm_mlp_bias);
  // The MLP branch normalises the original input, not the attention result. It needs its own
  // buffer because global_q_buf now holds the dense projection.
  check(infer_ops::nn_layer_norm<float16, float16>(
            ctx, input->data<float16>(), b.global_norm_buf.data<float16>(), s.m, s.q_hidden,
            p.layer_norm_eps, lw, lb, nullptr, nullptr, false) == 0,
        __FILE__, __LINE__);
  // Overwrites the memory of attn_out, so it has to follow the dense projection. Both bias
  // arguments are null, so the MLP needs no rank filter.
  check(dmt_ffn_block<float16, float16, float16, float16>(
            xctx, &b.global_norm_buf, w.mlp_inter_weight, w.mlp_outer_weight, &b.global_attn_out,
            nullptr, dmt_use_fast_swiglu(), nullptr, api::Activation_t(api::GELU, 0.0f), false,
            true, nullptr, true, false, false) == 0,
        __FILE__, __LINE__);
  const int64_t count = s.m * s.q_hidden;
  // An alias of global_q_buf: the add below works in place, and the all_reduce then sums that same
  // memory.
  float16* sum = b.global_q_buf.data<float16>();
  check(api::add<float16>(ctx, sum, b.global_attn_out.data<float16>(), sum, count) == 0, __FILE__,
        __LINE__);
  // One reduction serves both branches, since adding first and summing later gives the same total.
  // If rank 0 has 1 and 2 and rank 1 has 3 and 4, the ranks hold 3 and 7 and both end with 10.
  if (p.mp_size > 1) dist.all_reduce(&b.global_q_buf, RYXCL_ADD);
  // The residual joins after the reduction; added before it, the input would be counted mp_size
  // times.
  check(api::add<float16>(ctx, sum, input->data<float16>(), out->data<float16>(), count) == 0,
        __FILE__, __LINE__);
}

}  // namespace

// The decoding step: one new token per sequence, which attends to everything cached for its slot,
// itself included.
template <typename T, typename TW, typename TKV, typename TGEMM>
int dmt_falcon_decoder_transformer_block(DMTContext* xctx, const Tensor* input, Tensor* p_k_cache,
                                         Tensor* p_v_cache, Tensor* out, TransformerParam& param,
                                         const FalconTransformerWeight& weight,
                                         const TransformerVsl& vsl) {
  static_assert(std::is_same_v<T, float16> && std::is_same_v<TW, float16> &&
                std::is_same_v<TKV, float16> && std::is_same_v<TGEMM, float16>);
  api::Context* ctx = xctx->get_context();
  // This must stay ahead of the allocation and the device calls, because Scratch takes its sizes
  // from the checked result.
  const layer::Sizes s = check_call(false, input, p_k_cache, p_v_cache, out, param, weight, vsl);
  Scratch b(xctx->get_rt_guard(), s, false);
  check(b.complete, __FILE__, __LINE__);

  norm_and_project(xctx, input, param, weight, s, b);
  {
    float16* qkv = b.qkv_buf.data<float16>();
    float16* q = b.q_buf.data<float16>();
    float16* k = b.k_buf.data<float16>();
    float16* v = b.v_buf.data<float16>();
    // Writing q replaces the start of LN_attn(x), which the projection has already consumed.
    check(api::split<float16>(ctx, qkv, {q, k, v}, {s.m, s.local_qkv},
                              {s.local_q, s.local_kv, s.local_kv}, 1) == 0,
          __FILE__, __LINE__);
  }
  // Q and K are rotated before the append, so the cached keys already carry their positions.
  if (const Tensor* table = layer::rotary_table(weight.rotary_pos_embedding)) {
    check(layer::rotate(xctx, &b.q_buf, &b.k_buf, table, s, param, vsl.slot_seq_lod_vp,
                        vsl.input_or_offset_vp) == 0,
          __FILE__, __LINE__);
  }
  check(layer::append(ctx, &b.k_buf, p_k_cache, vsl.input_or_offset_vp, vsl.slot_seq_lod_vp, param,
                      s) == 0,
        __FILE__, __LINE__);
  // K and V use the same offsets, so a key and its value land at matching places.
  check(layer::append(ctx, &b.v_buf, p_v_cache, vsl.input_or_offset_vp, vsl.slot_seq_lod_vp, param,
                      s) == 0,
        __FILE__, __LINE__);
  // Runs after both appends, since K and V are read from the caches only.
  check(layer::attend_cached(ctx, &b.q_buf, p_k_cache, p_v_cache, &b.attn_out, param, vsl, s) == 0,
        __FILE__, __LINE__);
  // From here on q_buf and attn_out no longer hold queries or attention output, as the tail reuses
  // their memory.
  dense_mlp_and_residual(xctx, input, out, param, weight, s, b);
  return 0;
}

// The prompt step: it attends among the new tokens, finishes the layer output, and only then
// stores K and V for later decoding.
template <typename TX, typename TW, typename TKV, typename TGEMM>
int dmt_falcon_context_transformer_block(DMTContext* xctx, const Tensor* input, Tensor* p_k_cache,
                                         Tensor* p_v_cache, Tensor* out, TransformerParam& param,
                                         const FalconTransformerWeight& weight,
                                         const TransformerVsl& vsl) {
  static_assert(std::is_same_v<TX, float16> && std::is_same_v<TW, float16> &&
                std::is_same_v<TKV, float16> && std::is_same_v<TGEMM, float16>);
  api::Context* ctx = xctx->get_context();
  const layer::Sizes s = check_call(true, input, p_k_cache, p_v_cache, out, param, weight, vsl);
  // Checks the slot table on the host and returns the largest token total of one slot, which
  // attend_new takes below.
  const int64_t longest = layer::longest_slot(param, vsl, __FILE__, __LINE__);
  // The true asks for the two transpose buffers, which the cache appends at the end need.
  Scratch b(xctx->get_rt_guard(), s, true);
  check(b.complete, __FILE__, __LINE__);

  norm_and_project(xctx, input, param, weight, s, b);
  {
    const float16* qkv = b.qkv_buf.data<float16>();
    float16* q = b.q_buf.data<float16>();
    // The three copies step through the source by local_qkv and write dense rows. With local_q 256
    // and local_kv 64, K starts at column 256 and V at column 320 of each 384-column row.
    check(api::copy2d<float16>(ctx, qkv, q, s.m, s.local_qkv, s.local_q, s.local_q) == 0, __FILE__,
          __LINE__);
    float16* k = b.k_buf.data<float16>();
    check(api::copy2d<float16>(ctx, qkv + s.local_q, k, s.m, s.local_qkv, s.local_kv, s.local_kv) ==
              0,
          __FILE__, __LINE__);
    float16* v = b.v_buf.data<float16>();
    check(api::copy2d<float16>(ctx, qkv + s.local_q + s.local_kv, v, s.m, s.local_qkv, s.local_kv,
                               s.local_kv) == 0,
          __FILE__, __LINE__);
  }
  // Comes before the attention and the appends, since both use the rotated k_buf.
  if (const Tensor* table = layer::rotary_table(weight.rotary_pos_embedding)) {
    check(layer::rotate(xctx, &b.q_buf, &b.k_buf, table, s, param, VectorParam<int>{},
                        vsl.slot_seq_lod_vp) == 0,
          __FILE__, __LINE__);
  }
  check(layer::attend_new(ctx, &b.q_buf, &b.k_buf, &b.v_buf, &b.attn_out, longest, param, vsl, s) ==
            0,
        __FILE__, __LINE__);
  // The tail overwrites the query and attention buffers but not k_buf or v_buf, which is why the
  // cache writes can wait until after it.
  dense_mlp_and_residual(xctx, input, out, param, weight, s, b);
  // The caches last: the prompt attended to its own new tokens only.
  check(layer::head_major(ctx, &b.k_buf, &b.k_buf_transpose, param, vsl, s) == 0, __FILE__,
        __LINE__);
  check(layer::head_major(ctx, &b.v_buf, &b.v_buf_transpose, param, vsl, s) == 0, __FILE__,
        __LINE__);
  // Takes the transposed copy, not k_buf, and passes the offset arrays in the opposite order to
  // the decoder.
  check(layer::append(ctx, &b.k_buf_transpose, p_k_cache, vsl.slot_seq_lod_vp,
                      vsl.input_or_offset_vp, param, s) == 0,
        __FILE__, __LINE__);
  check(layer::append(ctx, &b.v_buf_transpose, p_v_cache, vsl.slot_seq_lod_vp,
                      vsl.input_or_offset_vp, param, s) == 0,
        __FILE__, __LINE__);
  return 0;
}

// Instantiates both steps with one type for all four template parameters; the static_asserts
// accept only float16.
#define DMT_FALCON_LAYERS(T)                                                    \
  template DMT_EXPORT int dmt_falcon_decoder_transformer_block<T, T, T, T>(     \
      DMTContext*, const Tensor*, Tensor*, Tensor*, Tensor*, TransformerParam&, \
      const FalconTransformerWeight&, const TransformerVsl&);                   \
  template DMT_EXPORT int dmt_falcon_context_transformer_block<T, T, T, T>(     \
      DMTContext*, const Tensor*, Tensor*, Tensor*, Tensor*, TransformerParam&, \
      const FalconTransformerWeight&, const TransformerVsl&);

DMT_FALCON_LAYERS(float16)

}  // namespace quarn::ryx::dmtblock
