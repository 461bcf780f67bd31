// What the tests of the attention-only blocks, the encoder layer and the
// parallel attention/MLP layer share: float64 references written from the
// blocks' meaning, a small model with layer norms and a GELU feed-forward
// network, and each block's call on one context over a SlotBatch.
//
// References (values rounded to float16 where the blocks store a result):
//   attention   softmax(q k^T / sqrt(D)) v per sequence (causal or not),
//               query head h on key/value head h / (H / KV)
//   rotary      the table-form rotation by each token's position
//   LN          (x - mean) / sqrt(var + eps) * w + b, biased variance
//   encoder     h = x + LN1(attn(x) Wo^T + bo),  y = h + LN2(FFN(h))
//   parallel    y = x + (attn(LN_a x) Wd^T + bd) + FFN(LN_m x), the FFN
//               without biases
//   FFN         gelu(x W1^T + b1) W2^T + b2, erf GELU
#pragma once

#include <dlfcn.h>

#include <functional>
#include <memory>

#include "blocks/transformer_block/attention_block.h"
#include "blocks/transformer_block/encoder_transformer_block.h"
#include "blocks/transformer_block/falcon_transformer_block.h"
#include "slot_batch.h"

namespace layer_test {

using F16Model = Model<float16, float16>;

inline double rt16(double v) { return stored<float16>(v); }

// One head of D values rotated at position p (the rotation's float table,
// float16 results).
inline void rotate_head(const F16Model& m, double* head, int64_t p) {
  if (m.rope == Rope::kNone) return;
  const int64_t D = m.d.head_dim;
  std::vector<double> h(head, head + D);
  const int64_t pairs = m.rope == Rope::kHalf ? D / 4 : D / 2;
  for (int64_t i = 0; i < pairs; ++i) {
    const double c = double(float(m.cosv(p, i))), s = double(float(m.sinv(p, i)));
    const int64_t a = m.rope == Rope::kNeox ? i : 2 * i;
    const int64_t b = m.rope == Rope::kNeox ? i + D / 2 : 2 * i + 1;
    head[a] = rt16(h[size_t(a)] * c - h[size_t(b)] * s);
    head[b] = rt16(h[size_t(b)] * c + h[size_t(a)] * s);
  }
}

// Attention of packed sequences over their own rows: q [tokens][H][D], k and
// v [tokens][KV][D]; row t of a sequence sees rows 0 .. t (causal) or all.
inline std::vector<double> attention_ref(const std::vector<double>& q, const std::vector<double>& k,
                                         const std::vector<double>& v,
                                         const std::vector<int64_t>& lens, int64_t H, int64_t KV,
                                         int64_t D, bool causal) {
  std::vector<double> out(q.size());
  const int64_t group = H / KV;
  int64_t t0 = 0;
  for (int64_t len : lens) {
    for (int64_t t = 0; t < len; ++t) {
      const int64_t row = t0 + t, last = causal ? t : len - 1;
      for (int64_t h = 0; h < H; ++h) {
        const int64_t kv = h / group;
        std::vector<double> sc(size_t(last + 1));
        double mx = -1e300;
        for (int64_t j = 0; j <= last; ++j) {
          double s = 0;
          for (int64_t e = 0; e < D; ++e)
            s += q[size_t((row * H + h) * D + e)] * k[size_t(((t0 + j) * KV + kv) * D + e)];
          sc[size_t(j)] = s / std::sqrt(double(D));
          mx = std::max(mx, sc[size_t(j)]);
        }
        double sum = 0;
        for (double& s : sc) sum += (s = std::exp(s - mx));
        for (int64_t e = 0; e < D; ++e) {
          double o = 0;
          for (int64_t j = 0; j <= last; ++j)
            o += sc[size_t(j)] / sum * v[size_t(((t0 + j) * KV + kv) * D + e)];
          out[size_t((row * H + h) * D + e)] = rt16(o);
        }
      }
    }
    t0 += len;
  }
  return out;
}

struct AttnRef {
  std::vector<double> out;   // [tokens][H D]
  std::vector<double> k, v;  // [tokens][KV D]: the rows the caches receive
};

// The attention-only step over packed q | k | v rows: split, rotate by the
// position inside each sequence, attend (causal).
inline AttnRef attention_block_ref(const F16Model& m, const std::vector<double>& qkv,
                                   const std::vector<int64_t>& lens, int64_t mp = 1) {
  const Dims& d = m.d;
  const int64_t D = d.head_dim, H = d.heads / mp, KV = d.kv_heads / mp, W = (H + 2 * KV) * D;
  const int64_t tokens = int64_t(qkv.size()) / W;
  std::vector<double> q, k, v;
  int64_t row = 0;
  for (int64_t len : lens)
    for (int64_t t = 0; t < len; ++t, ++row) {
      std::vector<double> r(qkv.begin() + row * W, qkv.begin() + (row + 1) * W);
      for (int64_t h = 0; h < H + KV; ++h) rotate_head(m, &r[size_t(h * D)], t);
      q.insert(q.end(), r.begin(), r.begin() + H * D);
      k.insert(k.end(), r.begin() + H * D, r.begin() + (H + KV) * D);
      v.insert(v.end(), r.begin() + (H + KV) * D, r.end());
    }
  EXPECT_EQ(row, tokens);
  AttnRef a;
  a.out = attention_ref(q, k, v, lens, H, KV, D, true);
  a.k = std::move(k);
  a.v = std::move(v);
  return a;
}

// The layer-norm and GELU feed-forward weights of the encoder and parallel
// layers, besides the attention weights of the Model (QKV, output or dense
// projection with their biases; rotary tables). Norm weights and biases are
// float16 values.
struct NormModel {
  NormModel(const Dims& d, Rope rope, int64_t ffn_ = 512, uint32_t seed = 17)
      : m(d, rope, seed), ffn(ffn_) {
    const int64_t H = d.hidden();
    auto f16 = [](const std::vector<float>& v) {
      std::vector<float16> r;
      for (float e : v) r.push_back(float16(e));
      return r;
    };
    ln1_w = f16(uniform(size_t(H), seed + 21, 0.8f, 1.2f));
    ln1_b = f16(uniform(size_t(H), seed + 22, -0.2f, 0.2f));
    ln2_w = f16(uniform(size_t(H), seed + 23, 0.8f, 1.2f));
    ln2_b = f16(uniform(size_t(H), seed + 24, -0.2f, 0.2f));
    w1 = Weight<float16>(ffn, H, seed + 25);
    b1 = uniform(size_t(ffn), seed + 26, -0.2f, 0.2f);
    w2 = Weight<float16>(H, ffn, seed + 27);
    b2 = uniform(size_t(H), seed + 28, -0.2f, 0.2f);
  }
  F16Model m;
  int64_t ffn;
  std::vector<float16> ln1_w, ln1_b, ln2_w, ln2_b;
  Weight<float16> w1, w2;
  std::vector<float> b1, b2;
};

// Row-wise references of the pieces.
inline std::vector<double> layer_norm_ref(const std::vector<double>& x, int64_t n,
                                          const std::vector<float16>& w,
                                          const std::vector<float16>& b, double eps) {
  std::vector<double> y(x.size());
  for (size_t r = 0; r * size_t(n) < x.size(); ++r) {
    const double* row = &x[r * size_t(n)];
    double mean = 0, sq = 0;
    for (int64_t j = 0; j < n; ++j) mean += row[j];
    mean /= double(n);
    for (int64_t j = 0; j < n; ++j) sq += (row[j] - mean) * (row[j] - mean);
    const double rstd = 1 / std::sqrt(sq / double(n) + eps);
    for (int64_t j = 0; j < n; ++j)
      y[r * size_t(n) + size_t(j)] =
          rt16((row[j] - mean) * rstd * double(float(w[size_t(j)])) + double(float(b[size_t(j)])));
  }
  return y;
}

// x [rows][w.cols] times w^T plus bias, an optional erf GELU, rounded.
inline std::vector<double> gemm_ref(const std::vector<double>& x, const Weight<float16>& w,
                                    const float* bias, bool gelu) {
  const size_t rows = x.size() / size_t(w.cols);
  std::vector<double> y(rows * size_t(w.rows));
  for (size_t r = 0; r < rows; ++r)
    for (int64_t j = 0; j < w.rows; ++j) {
      double s = bias ? bias[j] : 0.0;
      for (int64_t k = 0; k < w.cols; ++k) s += x[r * size_t(w.cols) + size_t(k)] * w.at(j, k);
      if (gelu) s = 0.5 * s * (1 + std::erf(s / std::sqrt(2.0)));
      y[r * size_t(w.rows) + size_t(j)] = rt16(s);
    }
  return y;
}

inline std::vector<double> add_ref(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r(a.size());
  for (size_t i = 0; i < a.size(); ++i) r[i] = rt16(a[i] + b[i]);
  return r;
}

// The encoder layer over packed sequences (no rotation; causal or not).
inline std::vector<double> encoder_ref(const NormModel& nm, const std::vector<double>& x,
                                       const std::vector<int64_t>& lens, bool causal, double eps1,
                                       double eps2) {
  const Dims& d = nm.m.d;
  const int64_t H = d.hidden(), D = d.head_dim;
  const std::vector<double> qkv = gemm_ref(x, nm.m.wqkv, nm.m.bqkv.data(), false);
  std::vector<double> q, k, v;
  for (size_t r = 0; r * size_t(d.qkv()) < qkv.size(); ++r) {
    auto row = qkv.begin() + int64_t(r) * d.qkv();
    q.insert(q.end(), row, row + H);
    k.insert(k.end(), row + H, row + H + d.kv_hidden());
    v.insert(v.end(), row + H + d.kv_hidden(), row + d.qkv());
  }
  const std::vector<double> a = attention_ref(q, k, v, lens, d.heads, d.kv_heads, D, causal);
  const std::vector<double> o = gemm_ref(a, nm.m.wo, nm.m.bo.data(), false);
  const std::vector<double> h = add_ref(x, layer_norm_ref(o, H, nm.ln1_w, nm.ln1_b, eps1));
  const std::vector<double> f =
      gemm_ref(gemm_ref(h, nm.w1, nm.b1.data(), true), nm.w2, nm.b2.data(), false);
  return add_ref(h, layer_norm_ref(f, H, nm.ln2_w, nm.ln2_b, eps2));
}

// The parallel layer over whole sequences (positions from 0; causal).
struct ParallelRef {
  std::vector<double> out, k, v;
};
inline ParallelRef parallel_ref(const NormModel& nm, const std::vector<double>& x,
                                const std::vector<int64_t>& lens, double eps) {
  const Dims& d = nm.m.d;
  const int64_t H = d.hidden();
  const std::vector<double> qkv =
      gemm_ref(layer_norm_ref(x, H, nm.ln1_w, nm.ln1_b, eps), nm.m.wqkv, nm.m.bqkv.data(), false);
  const AttnRef att = attention_block_ref(nm.m, qkv, lens);
  const std::vector<double> a = gemm_ref(att.out, nm.m.wo, nm.m.bo.data(), false);
  const std::vector<double> f =
      gemm_ref(gemm_ref(layer_norm_ref(x, H, nm.ln2_w, nm.ln2_b, eps), nm.w1, nullptr, true), nm.w2,
               nullptr, false);
  ParallelRef r;
  r.out = add_ref(add_ref(a, f), x);
  r.k = att.k;
  r.v = att.v;
  return r;
}

// One rank's shards of the NormModel's feed-forward weights: its rows of W1
// and b1, its columns of W2 (b2 whole).
struct FfnShards {
  FfnShards(const NormModel& nm, int64_t mp, int64_t rank) {
    const int64_t g = nm.ffn / mp;
    w1 = nm.w1.rows_of(rank * g, g);
    b1.assign(nm.b1.begin() + rank * g, nm.b1.begin() + (rank + 1) * g);
    w2 = nm.w2.cols_of(rank * g, g);
  }
  Weight<float16> w1, w2;
  std::vector<float> b1;
};

// Per-slot caches [max_batch_size][kv][max_seq_len][D], keys filled with 3
// and values with -3, and the rotary table of a model.
struct SlotCaches {
  SlotCaches(api::Context& ctx, const F16Model& m, const SlotBatch& b, int64_t mp)
      : kv(m.d.kv_heads / mp), D(m.d.head_dim) {
    const std::vector<int64_t> shape{b.max_batch_size, kv, b.max_seq_len, D};
    const size_t n = size_t(b.max_batch_size * kv * b.max_seq_len * D);
    k = std::make_unique<Held<float16>>(ctx, shape, filled<float16>(n, 3.0f));
    v = std::make_unique<Held<float16>>(ctx, shape, filled<float16>(n, -3.0f));
    table = std::make_unique<Held<float>>(
        ctx, std::vector<int64_t>{2, 1, m.d.max_pos, m.dense_width()}, m.dense_table());
  }
  std::vector<double> k_rows(const SlotBatch& b, bool with_new) const {
    return slot_rows(k->read(), b, kv, D, with_new);
  }
  std::vector<double> v_rows(const SlotBatch& b, bool with_new) const {
    return slot_rows(v->read(), b, kv, D, with_new);
  }
  bool others_untouched(const SlotBatch& b, bool with_new) const {
    return slot_others_untouched(k->read(), b, kv, D, 3.0f, with_new) &&
           slot_others_untouched(v->read(), b, kv, D, -3.0f, with_new);
  }
  bool unchanged() const { return k->unchanged() && v->unchanged(); }

  int64_t kv, D;
  std::unique_ptr<Held<float16>> k, v;
  std::unique_ptr<Held<float>> table;
};

inline const char* rotary_name(Rope r) {
  return r == Rope::kNeox ? "rotary_neox" : r == Rope::kHalf ? "rotary_half" : "rotary";
}

// The attention-only blocks on one context: packed q | k | v rows in, the
// attention rows out.
struct AttnBlocks {
  AttnBlocks(api::Context& ctx_, const F16Model& m_, const SlotBatch& b_, int64_t mp = 1)
      : ctx(ctx_), m(m_), b(b_), caches(ctx_, m_, b_, mp), mp_size(mp) {
    const Dims& d = m.d;
    width = (d.heads + 2 * d.kv_heads) / mp * d.head_dim;
    out_width = d.heads / mp * d.head_dim;
    w.rotary_pos_embedding = m.rope == Rope::kNone ? nullptr : caches.table->get();
    p.head_num = d.heads;
    p.kv_head_num = d.kv_heads;
    p.head_dim = d.head_dim;
    p.max_batch_size = b.max_batch_size;
    p.max_seq_len = b.max_seq_len;
    p.mp_size = mp;
    p.rotary_type = rotary_name(m.rope);
  }

  // `in_rows` rows of input (of `in_width` columns, the block's own width by
  // default); out has rows of out_width.
  std::vector<float16> prefill(DMTContext* dc, const std::vector<float16>& qkv,
                               int64_t in_width = -1) {
    const int64_t n = b.tokens(), iw = in_width < 0 ? width : in_width;
    Held<float16> in(ctx, {n, iw}, qkv);
    output = std::make_unique<Held<float16>>(ctx, std::vector<int64_t>{n, out_width},
                                             filled<float16>(size_t(n * out_width), NAN));
    const SlotArrays arrays(ctx, b, true);
    TransformerParam q = p;
    q.batch_size = b.seqs();
    TransformerVsl vsl = arrays.vsl();
    if (edit_vsl) edit_vsl(vsl);
    run_and_wait(ctx, dc, [&] {
      EXPECT_EQ((dmt_context_attenion_block<float16, float16, float16>(
                    dc, in.get(), caches.k->get(), caches.v->get(), output->get(), w, q, vsl)),
                0);
    });
    return output->read();
  }
  std::vector<float16> decode(DMTContext* dc, const std::vector<float16>& qkv,
                              int64_t in_width = -1) {
    const int64_t n = b.seqs();
    Held<float16> in(ctx, {n, in_width < 0 ? width : in_width}, qkv);
    output = std::make_unique<Held<float16>>(ctx, std::vector<int64_t>{n, out_width},
                                             filled<float16>(size_t(n * out_width), NAN));
    const SlotArrays arrays(ctx, b, false);
    TransformerParam q = p;
    q.batch_size = n;
    TransformerVsl vsl = arrays.vsl();
    if (edit_vsl) edit_vsl(vsl);
    run_and_wait(ctx, dc, [&] {
      EXPECT_EQ((dmt_decoder_attenion_block<float16, float16, float16>(
                    dc, in.get(), caches.k->get(), caches.v->get(), output->get(), w, q, vsl)),
                0);
    });
    return output->read();
  }

  api::Context& ctx;
  const F16Model& m;
  SlotBatch b;
  SlotCaches caches;
  int64_t mp_size, width = 0, out_width = 0;
  std::unique_ptr<Held<float16>> output;
  std::function<void(TransformerVsl&)> edit_vsl;
  TransformerWeight w;
  TransformerParam p;
};

// One rank's tensors of a NormModel: its shards of the QKV projection (and
// bias), of the output or dense projection (its bias whole), of W1 (and b1)
// and W2 (b2 whole); the norm vectors whole.
struct NormTensors {
  NormTensors(api::Context& ctx, const NormModel& nm, int64_t mp, int64_t rank) {
    const Shards<float16, float16> sh(nm.m, mp, rank);
    const FfnShards fs(nm, mp, rank);
    auto held = [&](const Weight<float16>& w) {
      return std::make_unique<Held<float16>>(ctx, std::vector<int64_t>{w.rows, w.cols}, w.codes);
    };
    auto vec16 = [&](const std::vector<float16>& v) {
      return std::make_unique<Held<float16>>(ctx, std::vector<int64_t>{int64_t(v.size())}, v);
    };
    auto vec32 = [&](const std::vector<float>& v) {
      return std::make_unique<Held<float>>(ctx, std::vector<int64_t>{int64_t(v.size())}, v);
    };
    qkv_w = held(sh.wqkv);
    qkv_b = vec32(sh.bqkv);
    o_w = held(sh.wo);
    o_b = vec32(nm.m.bo);
    w1 = held(fs.w1);
    b1 = vec32(fs.b1);
    w2 = held(fs.w2);
    b2 = vec32(nm.b2);
    ln1_w = vec16(nm.ln1_w);
    ln1_b = vec16(nm.ln1_b);
    ln2_w = vec16(nm.ln2_w);
    ln2_b = vec16(nm.ln2_b);
  }
  std::unique_ptr<Held<float16>> qkv_w, o_w, w1, w2, ln1_w, ln1_b, ln2_w, ln2_b;
  std::unique_ptr<Held<float>> qkv_b, o_b, b1, b2;
};

inline TransformerParam layer_param(const Dims& d, int64_t mp, int64_t rank) {
  TransformerParam p;
  p.head_num = d.heads;
  p.kv_head_num = d.kv_heads;
  p.head_dim = d.head_dim;
  p.mp_size = mp;
  p.local_rank = rank;
  return p;
}

// The encoder layer on one context over the packed sequences of `lens`
// (bidirectional attention unless the caller sets is_casual_mask).
struct EncoderLayer {
  EncoderLayer(api::Context& ctx_, const NormModel& nm, std::vector<int64_t> lens_, int64_t mp = 1,
               int64_t rank = 0)
      : ctx(ctx_), lens(std::move(lens_)), t(ctx_, nm, mp, rank) {
    w.qkv_weight = t.qkv_w->get();
    w.qkv_bias = t.qkv_b->get();
    w.attention_out_weight = t.o_w->get();
    w.attention_out_bias = t.o_b->get();
    w.input_layernorm_weight = t.ln1_w->get();
    w.input_layernorm_bias = t.ln1_b->get();
    w.attention_out_layernorm_weight = t.ln2_w->get();
    w.attention_out_layernorm_bias = t.ln2_b->get();
    w.ffn_inter_weight = t.w1->get();
    w.ffn_inter_bias = t.b1->get();
    w.ffn_outer_weight = t.w2->get();
    w.ffn_outer_bias = t.b2->get();
    p = layer_param(nm.m.d, mp, rank);
    p.is_casual_mask = false;
    p.input_layernorm_eps = 1e-5f;
    p.post_attention_layernorm_eps = 1e-6f;
    p.batch_size = int64_t(lens.size());
    p.max_valid_seqlen = *std::max_element(lens.begin(), lens.end());
    std::vector<int> lod{0};
    for (int64_t n : lens) lod.push_back(lod.back() + int(n));
    lod_vp = std::make_unique<Vp>(ctx, lod);
    hidden = nm.m.d.hidden();
    rows = lod.back();
  }
  TransformerVsl vsl() const {
    TransformerVsl v;
    v.usual_lod_vp = lod_vp->get();
    return v;
  }
  std::vector<float16> run(DMTContext* dc, const std::vector<float16>& x) {
    Held<float16> in(ctx, {rows, hidden}, x);
    output = std::make_unique<Held<float16>>(ctx, std::vector<int64_t>{rows, hidden},
                                             filled<float16>(size_t(rows * hidden), NAN));
    run_and_wait(ctx, dc, [&] {
      EXPECT_EQ((encoder_transformer_block<float16, float16, float16>(dc, in.get(), w, p, vsl(),
                                                                      output->get())),
                0);
    });
    return output->read();
  }

  api::Context& ctx;
  std::vector<int64_t> lens;
  NormTensors t;
  TransformerWeight w;
  TransformerParam p;
  std::unique_ptr<Vp> lod_vp;
  std::unique_ptr<Held<float16>> output;
  int64_t hidden = 0, rows = 0;
};

// The parallel attention/MLP layer on one context over a SlotBatch.
struct ParallelLayer {
  ParallelLayer(api::Context& ctx_, const NormModel& nm, const SlotBatch& b_, int64_t mp = 1,
                int64_t rank = 0)
      : ctx(ctx_), b(b_), t(ctx_, nm, mp, rank), caches(ctx_, nm.m, b_, mp) {
    w.layernorm_attn_weight = t.ln1_w->get();
    w.layernorm_attn_bias = t.ln1_b->get();
    w.layernorm_mlp_weight = t.ln2_w->get();
    w.layernorm_mlp_bias = t.ln2_b->get();
    w.attn_qkv_weight = t.qkv_w->get();
    w.attn_qkv_bias = t.qkv_b->get();
    w.attn_dense_weight = t.o_w->get();
    w.attn_dense_bias = t.o_b->get();
    w.mlp_inter_weight = t.w1->get();
    w.mlp_outer_weight = t.w2->get();
    w.rotary_pos_embedding = nm.m.rope == Rope::kNone ? nullptr : caches.table->get();
    p = layer_param(nm.m.d, mp, rank);
    p.max_batch_size = b.max_batch_size;
    p.max_seq_len = b.max_seq_len;
    p.layer_norm_eps = 1e-5f;
    p.rotary_type = rotary_name(nm.m.rope);
    hidden = nm.m.d.hidden();
  }
  std::vector<float16> step(DMTContext* dc, const std::vector<float16>& x, bool prefill) {
    const int64_t n = prefill ? b.tokens() : b.seqs();
    Held<float16> in(ctx, {n, hidden}, x);
    output = std::make_unique<Held<float16>>(ctx, std::vector<int64_t>{n, hidden},
                                             filled<float16>(size_t(n * hidden), NAN));
    const SlotArrays arrays(ctx, b, prefill);
    TransformerParam q = p;
    q.batch_size = b.seqs();
    TransformerVsl vsl = arrays.vsl();
    if (edit_vsl) edit_vsl(vsl);
    run_and_wait(ctx, dc, [&] {
      const int rc =
          prefill ? dmt_falcon_context_transformer_block<float16, float16, float16, float16>(
                        dc, in.get(), caches.k->get(), caches.v->get(), output->get(), q, w, vsl)
                  : dmt_falcon_decoder_transformer_block<float16, float16, float16, float16>(
                        dc, in.get(), caches.k->get(), caches.v->get(), output->get(), q, w, vsl);
      EXPECT_EQ(rc, 0);
    });
    return output->read();
  }
  std::vector<float16> prefill(DMTContext* dc, const std::vector<float16>& x) {
    return step(dc, x, true);
  }
  std::vector<float16> decode(DMTContext* dc, const std::vector<float16>& x) {
    return step(dc, x, false);
  }

  api::Context& ctx;
  SlotBatch b;
  NormTensors t;
  SlotCaches caches;
  FalconTransformerWeight w;
  TransformerParam p;
  std::unique_ptr<Held<float16>> output;
  std::function<void(TransformerVsl&)> edit_vsl;
  int64_t hidden = 0;
};

}  // namespace layer_test
