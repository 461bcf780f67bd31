// The dense layers on one context: a model's tensors, per-slot caches of
// four slots (the three sequences in slots 0, 2 and 3; slot 1 must stay as it
// was), a prefill of three unequal prompts and one decoding step, with the
// index arrays of both steps.
#pragma once

#include <memory>

#include "blocks/transformer_block/transformer_block.h"
#include "slot_batch.h"

namespace layer_test {

template <class TW>
struct DenseTensors {
  using T = float16;
  using Mdl = Model<T, TW>;
  static constexpr bool int8 = std::is_same_v<TW, int8_t>;

  DenseTensors(api::Context& ctx_, const Mdl& m_, const SlotBatch& b_, int64_t mp = 1,
               int64_t rank = 0)
      : ctx(ctx_), m(m_), b(b_), mp_size(mp) {
    const Dims& d = m.d;
    const int64_t H = d.hidden(), D = d.head_dim, kv = d.kv_heads / mp;
    const Shards<T, TW> sh(m, mp, rank);
    ln_w16 = std::make_unique<Held<float16>>(ctx, std::vector<int64_t>{H}, recast<float16>(m.ln_w));
    ln_w32 = std::make_unique<Held<float>>(ctx, std::vector<int64_t>{H}, m.ln_w);
    post_w = std::make_unique<Held<float>>(ctx, std::vector<int64_t>{H}, m.post_w);
    qkv_w = held_weight(ctx, sh.wqkv);
    qkv_b = std::make_unique<Held<float>>(ctx, std::vector<int64_t>{sh.wqkv.rows}, sh.bqkv);
    o_w = held_weight(ctx, sh.wo);
    o_b = std::make_unique<Held<float>>(ctx, std::vector<int64_t>{H}, m.bo);
    f1 = held_weight(ctx, sh.w1);
    f2 = held_weight(ctx, sh.w2);
    f_smooth = std::make_unique<Held<float16>>(ctx, std::vector<int64_t>{int64_t(sh.ffn_smooth.size())},
                                               sh.ffn_smooth);
    a_smooth = std::make_unique<Held<T>>(ctx, std::vector<int64_t>{int64_t(sh.attn_smooth.size())},
                                         sh.attn_smooth);
    table = std::make_unique<Held<float>>(ctx, std::vector<int64_t>{2, 1, d.max_pos, m.dense_width()},
                                          m.dense_table());
    const std::vector<int64_t> cshape{b.max_batch_size, kv, b.max_seq_len, D};
    const size_t cn = size_t(b.max_batch_size * kv * b.max_seq_len * D);
    k_cache = std::make_unique<Held<T>>(ctx, cshape, filled<T>(cn, 3.0f));
    v_cache = std::make_unique<Held<T>>(ctx, cshape, filled<T>(cn, -3.0f));

    w.input_layernorm_weight = ln_w16->get();
    w.attention_out_layernorm_weight = post_w->get();
    w.qkv_weight = qkv_w->get();
    w.qkv_bias = qkv_b->get();
    w.attention_out_weight = o_w->get();
    w.attention_out_bias = o_b->get();
    w.ffn_inter_weight = f1->get();
    w.ffn_outer_weight = f2->get();
    w.ffn_outer_smooth = int8 ? f_smooth->get() : nullptr;
    w.attention_out_smooth = int8 ? a_smooth->get() : nullptr;
    w.rotary_pos_embedding = m.rope == Rope::kNone ? nullptr : table->get();

    p.head_num = d.heads;
    p.kv_head_num = d.kv_heads;
    p.head_dim = D;
    p.max_batch_size = b.max_batch_size;
    p.max_seq_len = b.max_seq_len;
    p.mp_size = mp;
    p.local_rank = rank;
    p.rotary_type = m.rope == Rope::kNeox ? "rotary_neox" : m.rope == Rope::kHalf ? "rotary_half" : "rotary";
  }

  // The prefill of every prompt; `seen` receives the record after the call.
  // With use_norm_sp, x_norm is the normalised input and *norm_out receives
  // out_norm.
  std::vector<T> prefill(DMTContext* dc, const std::vector<T>& x, TransformerParam* seen = nullptr,
                         const std::vector<T>* x_norm = nullptr, std::vector<T>* norm_out = nullptr) {
    const int64_t H = m.d.hidden(), n = b.tokens();
    Held<T> in(ctx, {n, H}, x);
    Held<T> out(ctx, {n, H}, filled<T>(size_t(n * H), NAN));
    Held<T> in_norm(ctx, {n, H}, x_norm ? *x_norm : filled<T>(size_t(n * H), NAN));
    Held<T> out_norm(ctx, {n, H}, filled<T>(size_t(n * H), NAN));
    const SlotArrays arrays(ctx, b, true);
    TransformerParam q = p;
    q.batch_size = b.seqs();
    const TransformerVsl vsl = arrays.vsl();
    run_and_wait(ctx, dc, [&] {
      EXPECT_EQ((dmt_context_transformer_block<T, TW, T, tgemm>(
                    dc, in.get(), x_norm ? in_norm.get() : nullptr, k_cache->get(), v_cache->get(),
                    out.get(), norm_out ? out_norm.get() : nullptr, q, w, vsl)),
                0);
    });
    if (seen != nullptr) *seen = q;
    if (norm_out != nullptr) *norm_out = out_norm.read();
    return out.read();
  }

  // One decoding step: xn holds each sequence's new token.
  std::vector<T> decode(DMTContext* dc, const std::vector<T>& xn,
                        const std::vector<T>* x_norm = nullptr, std::vector<T>* norm_out = nullptr) {
    const int64_t H = m.d.hidden(), nseq = int64_t(b.lens.size());
    Held<T> in(ctx, {nseq, H}, xn);
    Held<T> out(ctx, {nseq, H}, filled<T>(size_t(nseq * H), NAN));
    Held<T> in_norm(ctx, {nseq, H}, x_norm ? *x_norm : filled<T>(size_t(nseq * H), NAN));
    Held<T> out_norm(ctx, {nseq, H}, filled<T>(size_t(nseq * H), NAN));
    const SlotArrays arrays(ctx, b, false);
    TransformerParam q = p;
    q.batch_size = nseq;
    const TransformerVsl vsl = arrays.vsl();
    run_and_wait(ctx, dc, [&] {
      EXPECT_EQ((dmt_decoder_transformer_block<T, TW, T, tgemm>(
                    dc, in.get(), x_norm ? in_norm.get() : nullptr, k_cache->get(), v_cache->get(),
                    out.get(), norm_out ? out_norm.get() : nullptr, q, w, vsl)),
                0);
    });
    if (norm_out != nullptr) *norm_out = out_norm.read();
    return out.read();
  }

  // The cache rows of every sequence's tokens (with the new ones when
  // `with_new`), and whether every other row kept its fill.
  std::vector<double> cache_rows(const Held<T>& cache, bool with_new) const {
    return slot_rows(cache.read(), b, m.d.kv_heads / mp_size, m.d.head_dim, with_new);
  }
  bool others_untouched(const Held<T>& cache, float fill, bool with_new) const {
    return slot_others_untouched(cache.read(), b, m.d.kv_heads / mp_size, m.d.head_dim, fill,
                                 with_new);
  }

  using tgemm = std::conditional_t<int8, int8_t, float16>;

  api::Context& ctx;
  const Mdl& m;
  SlotBatch b;
  int64_t mp_size;
  std::unique_ptr<Held<float16>> ln_w16, f_smooth;
  std::unique_ptr<Held<float>> ln_w32, post_w, qkv_b, o_b, table;
  std::unique_ptr<Held<TW>> qkv_w, o_w, f1, f2;
  std::unique_ptr<Held<T>> a_smooth, k_cache, v_cache;
  TransformerWeight w;
  TransformerParam p;
};

// The reference settings of the dense layers: no norm biases, a float
// table; the int8 forms smooth and quantise the attention output in prefill.
inline RefSpec dense_spec(bool int8) {
  RefSpec s;
  s.int8 = int8;
  s.quant_attn = int8;
  s.smooth = int8;
  s.norm_biases = false;
  s.table_in_t = false;
  return s;
}

// The normalised output rows of the sequence-parallel layers: the rows of
// out times the input norm's weights (no bias), rounded to float16.
template <class TW>
std::vector<double> normalised(const Model<float16, TW>& m, const std::vector<double>& out) {
  const int64_t H = m.d.hidden();
  std::vector<double> r(out.size());
  for (size_t row = 0; row * size_t(H) < out.size(); ++row) {
    double ss = 0;
    for (int64_t j = 0; j < H; ++j) ss += out[row * size_t(H) + size_t(j)] * out[row * size_t(H) + size_t(j)];
    const double k = 1 / std::sqrt(ss / double(H) + 1e-5);
    for (int64_t j = 0; j < H; ++j)
      r[row * size_t(H) + size_t(j)] = stored<float16>(out[row * size_t(H) + size_t(j)] * k * m.ln_w[size_t(j)]);
  }
  return r;
}

// The normalised input the sequence-parallel layers read (input_norm): the
// reference's first norm, in float16.
template <class TW>
std::vector<float16> normalised_input(const Model<float16, TW>& m, const std::vector<float16>& x) {
  std::vector<double> v = values(x);
  std::vector<float16> r;
  for (double e : normalised(m, v)) r.push_back(float16(float(e)));
  return r;
}

}  // namespace layer_test
