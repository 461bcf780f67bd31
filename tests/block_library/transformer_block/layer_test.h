// What the decoder-layer tests share: a small seeded model in the forms'
// storage types, a float64 pre-norm layer written from the layer's meaning,
// index arrays on the host and in a context's memory, and the comparisons.
//
// The reference layer, per token of a prompt (positions 0, 1, ... in every
// sequence):
//   h = rms(x) * w_ln + b_ln;  q, k, v = h Wqkv^T + b_qkv;  q, k rotated
//   (NeoX pairs (i, i + D/2) or GPT-J pairs (2i, 2i + 1)) by the table's
//   stored cos / sin;  a = causal softmax(q k^T / sqrt(D)) v, query head h on
//   key/value head h / (H / KV);  r = x + a Wo^T + b_o;
//   out = r + swiglu((rms(r) * w_post + b_post) W1^T) W2^T, gate half first.
// It rounds to the activation type where the layer stores a result, and the
// int8 forms quantise the rows the layer quantises by the quantisers' rule
// (row absmax, 127 / max, ties to even), with dequantised weights.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fc_test.h"

namespace layer_test {

using namespace fc_test;

// Model sizes of the tests: heads 4 / 2, head_dim 64, hidden 256, FFN 512
// (FC1 has 1024 rows: 512 gate rows, then 512 up rows).
struct Dims {
  int64_t heads = 4, kv_heads = 2, head_dim = 64, ffn = 512, max_pos = 64;
  int64_t hidden() const { return heads * head_dim; }
  int64_t kv_hidden() const { return kv_heads * head_dim; }
  int64_t qkv() const { return hidden() + 2 * kv_hidden(); }
};

// kHalf: GPT-J pairs over the first half of every head, the rest copied.
enum class Rope { kNone, kNeox, kGptj, kHalf };

template <class T>
double stored(double v) {
  return blas_test::value_of(T(float(v)));
}

// Uniform floats in [lo, hi].
inline std::vector<float> uniform(size_t n, uint32_t seed, float lo, float hi) {
  return blas_test::random_floats(n, seed, lo, hi);
}

// A weight matrix [rows, cols] in its storage type. int8 weights keep their
// per-channel scales (the row absmax): value = code * scale / 127.
template <class TW>
struct Weight {
  Weight() = default;
  Weight(int64_t r, int64_t c, uint32_t seed) : rows(r), cols(c) {
    const float bound = float(1.0 / std::sqrt(double(c)));
    std::vector<float> f = uniform(size_t(r * c), seed, -bound, bound);
    if constexpr (std::is_same_v<TW, int8_t>) {
      for (int64_t i = 0; i < r; ++i) {
        const float s = absmax(f.data() + i * c, size_t(c));
        scales.push_back(s);
        for (int64_t j = 0; j < c; ++j) codes.push_back(int8_code(f[size_t(i * c + j)], s));
      }
    } else {
      for (float v : f) codes.push_back(TW(v));
    }
  }
  double at(int64_t i, int64_t j) const {
    const double v = blas_test::value_of(codes[size_t(i * cols + j)]);
    return std::is_same_v<TW, int8_t> ? v * scales[size_t(i)] / 127 : v;
  }
  // Rows [r0, r0 + n) (with their scales), and columns [c0, c0 + n).
  Weight rows_of(int64_t r0, int64_t n) const {
    Weight w;
    w.rows = n;
    w.cols = cols;
    w.codes.assign(codes.begin() + r0 * cols, codes.begin() + (r0 + n) * cols);
    if (!scales.empty()) w.scales.assign(scales.begin() + r0, scales.begin() + r0 + n);
    return w;
  }
  Weight cols_of(int64_t c0, int64_t n) const {
    Weight w;
    w.rows = rows;
    w.cols = n;
    for (int64_t i = 0; i < rows; ++i)
      w.codes.insert(w.codes.end(), codes.begin() + i * cols + c0, codes.begin() + i * cols + c0 + n);
    w.scales = scales;
    return w;
  }
  Weight& append(const Weight& o) {
    codes.insert(codes.end(), o.codes.begin(), o.codes.end());
    scales.insert(scales.end(), o.scales.begin(), o.scales.end());
    rows += o.rows;
    return *this;
  }

  int64_t rows = 0, cols = 0;
  std::vector<TW> codes;
  std::vector<float> scales;
};

// One layer's weights: T the activation type (rotary table of the paged
// layers, smoothing factors), TW the GEMM weights. Norm weights and biases
// are float values that float16 holds exactly (the dense layers read the
// input norm's weight as float16).
template <class T, class TW>
struct Model {
  Model(const Dims& d_, Rope rope_, uint32_t seed = 7) : d(d_), rope(rope_) {
    const int64_t H = d.hidden();
    auto f16_exact = [](std::vector<float> v) {
      for (float& e : v) e = float(float16(e));
      return v;
    };
    ln_w = f16_exact(uniform(size_t(H), seed + 1, 0.9f, 1.1f));
    ln_b = f16_exact(uniform(size_t(H), seed + 2, -0.1f, 0.1f));
    post_w = f16_exact(uniform(size_t(H), seed + 3, 0.9f, 1.1f));
    post_b = f16_exact(uniform(size_t(H), seed + 4, -0.1f, 0.1f));
    wqkv = Weight<TW>(d.qkv(), H, seed + 5);
    bqkv = uniform(size_t(d.qkv()), seed + 6, -0.1f, 0.1f);
    wo = Weight<TW>(H, H, seed + 7);
    bo = uniform(size_t(H), seed + 8, -0.5f, 0.5f);
    w1 = Weight<TW>(2 * d.ffn, H, seed + 9);
    w2 = Weight<TW>(H, d.ffn, seed + 10);
    for (float v : uniform(size_t(d.ffn), seed + 11, 0.5f, 1.5f)) ffn_smooth.push_back(float16(v));
    for (float v : uniform(size_t(H), seed + 12, 0.5f, 1.5f)) attn_smooth.push_back(T(v));
    // Rotary frequencies of base 10000; position p, pair i: angle p * f_i.
    const int64_t D = d.head_dim;
    for (int64_t p = 0; p < d.max_pos; ++p)
      for (int64_t i = 0; i < D / 2; ++i) {
        const double a = double(p) * std::pow(10000.0, -2.0 * double(i) / double(D));
        cos_.push_back(std::cos(a));
        sin_.push_back(std::sin(a));
      }
  }

  double cosv(int64_t p, int64_t i) const { return cos_[size_t(p * d.head_dim / 2 + i)]; }
  double sinv(int64_t p, int64_t i) const { return sin_[size_t(p * d.head_dim / 2 + i)]; }

  // The paged layers' table (element type T): NeoX [1, P, 1, D], each row
  // D/2 cosines then D/2 sines; GPT-J [1, P, 2, D], a cosine row then a sine
  // row, one value per element (pair i = element / 2).
  std::vector<T> pa_table() const {
    std::vector<T> t;
    const int64_t D = d.head_dim;
    for (int64_t p = 0; p < d.max_pos; ++p) {
      if (rope == Rope::kNeox) {
        for (int64_t i = 0; i < D / 2; ++i) t.push_back(T(float(cosv(p, i))));
        for (int64_t i = 0; i < D / 2; ++i) t.push_back(T(float(sinv(p, i))));
      } else {
        for (int64_t e = 0; e < D; ++e) t.push_back(T(float(cosv(p, e / 2))));
        for (int64_t e = 0; e < D; ++e) t.push_back(T(float(sinv(p, e / 2))));
      }
    }
    return t;
  }
  std::vector<int64_t> pa_table_shape() const {
    return {1, d.max_pos, rope == Rope::kNeox ? 1 : 2, d.head_dim};
  }
  // The dense layers' float table [2, 1, P, W]: P rows of cosines, then P
  // rows of sines, one value per element (NeoX: pair i = element mod D/2;
  // GPT-J: element / 2), W = D (D / 2 for the half rotation).
  int64_t dense_width() const { return rope == Rope::kHalf ? d.head_dim / 2 : d.head_dim; }
  std::vector<float> dense_table() const {
    std::vector<float> t;
    const int64_t D = d.head_dim;
    for (int part = 0; part < 2; ++part)
      for (int64_t p = 0; p < d.max_pos; ++p)
        for (int64_t e = 0; e < dense_width(); ++e) {
          const int64_t i = rope == Rope::kNeox ? e % (D / 2) : e / 2;
          t.push_back(float(part == 0 ? cosv(p, i) : sinv(p, i)));
        }
    return t;
  }

  Dims d;
  Rope rope;
  std::vector<float> ln_w, ln_b, post_w, post_b, bqkv, bo;
  Weight<TW> wqkv, wo, w1, w2;
  std::vector<float16> ffn_smooth;
  std::vector<T> attn_smooth;
  std::vector<double> cos_, sin_;
};

// One rank's shards of a model over mp ranks: its query, key and value heads
// (rows of the QKV weight and bias), its columns of the output projection,
// its slice of the gate rows and of the up rows of FC1 (and FC2's matching
// columns and smoothing factors), its attention columns' smoothing factors.
template <class T, class TW>
struct Shards {
  Shards(const Model<T, TW>& m, int64_t mp, int64_t rank) {
    const Dims& d = m.d;
    const int64_t H = d.hidden(), D = d.head_dim, lq = d.heads / mp * D, lkv = d.kv_heads / mp * D;
    const int64_t at[3] = {rank * lq, H + rank * lkv, H + d.kv_hidden() + rank * lkv};
    const int64_t n[3] = {lq, lkv, lkv};
    wqkv = m.wqkv.rows_of(at[0], n[0]);
    for (int i = 0; i < 3; ++i) {
      if (i > 0) wqkv.append(m.wqkv.rows_of(at[i], n[i]));
      bqkv.insert(bqkv.end(), m.bqkv.begin() + at[i], m.bqkv.begin() + at[i] + n[i]);
    }
    const int64_t g = d.ffn / mp;
    w1 = m.w1.rows_of(rank * g, g);
    w1.append(m.w1.rows_of(d.ffn + rank * g, g));
    wo = m.wo.cols_of(rank * lq, lq);
    w2 = m.w2.cols_of(rank * g, g);
    ffn_smooth.assign(m.ffn_smooth.begin() + rank * g, m.ffn_smooth.begin() + (rank + 1) * g);
    attn_smooth.assign(m.attn_smooth.begin() + rank * lq, m.attn_smooth.begin() + (rank + 1) * lq);
  }
  Weight<TW> wqkv, wo, w1, w2;
  std::vector<float> bqkv;
  std::vector<float16> ffn_smooth;
  std::vector<T> attn_smooth;
};

// How the reference treats a call.
struct RefSpec {
  bool int8 = false;           // the GEMM inputs are int8 rows
  bool quant_attn = false;     // the attention output is quantised too
  bool smooth = false;         // attention output times attn_smooth
  bool norm_biases = true;     // the norms add their biases
  bool table_in_t = true;      // the table holds T values (paged), else float
};

struct RefOut {
  std::vector<double> out;   // [tokens, hidden]
  std::vector<double> k, v;  // [tokens, kv_hidden]: the cached rows
};

// The reference layer over prompts of `lens` tokens (rows of x packed in
// sequence order) for one rank holding all heads.
template <class T, class TW>
RefOut reference(const Model<T, TW>& m, const std::vector<double>& x,
                 const std::vector<int64_t>& lens, const RefSpec& spec) {
  const Dims& d = m.d;
  const int64_t H = d.hidden(), KVH = d.kv_hidden(), D = d.head_dim, F = d.ffn;
  const int64_t tokens = std::accumulate(lens.begin(), lens.end(), int64_t(0));
  auto rt = [](double v) { return stored<T>(v); };
  auto quant_row = [](std::vector<double>& row) {
    float s = 1e-30f;
    for (double v : row) s = std::max(s, std::fabs(float(v)));
    for (double& v : row) v = double(int8_code(float(v), s)) * s / 127;
  };
  auto rms = [&](const double* in, const std::vector<float>& w, const std::vector<float>& b) {
    double ss = 0;
    for (int64_t j = 0; j < H; ++j) ss += in[j] * in[j];
    const double r = 1 / std::sqrt(ss / double(H) + 1e-5);
    std::vector<double> o(static_cast<size_t>(H));
    for (int64_t j = 0; j < H; ++j)
      o[size_t(j)] = rt(in[j] * r * w[size_t(j)] + (spec.norm_biases ? b[size_t(j)] : 0.0));
    return o;
  };
  auto gemm = [&](const std::vector<double>& in, const Weight<TW>& w, const float* bias) {
    std::vector<double> o(static_cast<size_t>(w.rows));
    for (int64_t j = 0; j < w.rows; ++j) {
      double s = bias ? bias[j] : 0.0;
      for (int64_t k = 0; k < w.cols; ++k) s += in[size_t(k)] * w.at(j, k);
      o[size_t(j)] = rt(s);
    }
    return o;
  };
  auto tab = [&](double v) { return spec.table_in_t ? stored<T>(v) : double(float(v)); };
  auto rotate = [&](double* head, int64_t p) {
    if (m.rope == Rope::kNone) return;
    std::vector<double> h(head, head + D);
    const int64_t pairs = m.rope == Rope::kHalf ? D / 4 : D / 2;
    for (int64_t i = 0; i < pairs; ++i) {
      const double c = tab(m.cosv(p, i)), s = tab(m.sinv(p, i));
      const int64_t a = m.rope == Rope::kNeox ? i : 2 * i;
      const int64_t b = m.rope == Rope::kNeox ? i + D / 2 : 2 * i + 1;
      head[a] = rt(h[size_t(a)] * c - h[size_t(b)] * s);
      head[b] = rt(h[size_t(b)] * c + h[size_t(a)] * s);
    }
  };

  RefOut r;
  r.out.resize(size_t(tokens * H));
  r.k.resize(size_t(tokens * KVH));
  r.v.resize(size_t(tokens * KVH));
  std::vector<double> q(size_t(tokens * H));
  // Projection and rotation of every token.
  int64_t t0 = 0;
  for (int64_t len : lens) {
    for (int64_t t = 0; t < len; ++t) {
      const int64_t row = t0 + t;
      std::vector<double> h = rms(&x[size_t(row * H)], m.ln_w, m.ln_b);
      if (spec.int8) quant_row(h);
      std::vector<double> qkv = gemm(h, m.wqkv, m.bqkv.data());
      for (int64_t hd = 0; hd < d.heads; ++hd) rotate(&qkv[size_t(hd * D)], t);
      for (int64_t hd = 0; hd < d.kv_heads; ++hd) rotate(&qkv[size_t(H + hd * D)], t);
      std::copy(qkv.begin(), qkv.begin() + H, q.begin() + row * H);
      std::copy(qkv.begin() + H, qkv.begin() + H + KVH, r.k.begin() + row * KVH);
      std::copy(qkv.begin() + H + KVH, qkv.end(), r.v.begin() + row * KVH);
    }
    t0 += len;
  }
  // Attention, projections and the feed-forward part.
  t0 = 0;
  const int64_t group = d.heads / d.kv_heads;
  for (int64_t len : lens) {
    for (int64_t t = 0; t < len; ++t) {
      const int64_t row = t0 + t;
      std::vector<double> a(static_cast<size_t>(H));
      for (int64_t hd = 0; hd < d.heads; ++hd) {
        const int64_t kv = hd / group;
        std::vector<double> sc(static_cast<size_t>(t + 1));
        double mx = -1e300;
        for (int64_t j = 0; j <= t; ++j) {
          double s = 0;
          for (int64_t e = 0; e < D; ++e)
            s += q[size_t(row * H + hd * D + e)] * r.k[size_t((t0 + j) * KVH + kv * D + e)];
          sc[size_t(j)] = s / std::sqrt(double(D));
          mx = std::max(mx, sc[size_t(j)]);
        }
        double sum = 0;
        for (double& s : sc) sum += (s = std::exp(s - mx));
        for (int64_t e = 0; e < D; ++e) {
          double o = 0;
          for (int64_t j = 0; j <= t; ++j)
            o += sc[size_t(j)] / sum * r.v[size_t((t0 + j) * KVH + kv * D + e)];
          a[size_t(hd * D + e)] = rt(o);
        }
      }
      if (spec.smooth)
        for (int64_t j = 0; j < H; ++j) a[size_t(j)] = rt(a[size_t(j)] * double(m.attn_smooth[size_t(j)]));
      if (spec.quant_attn) quant_row(a);
      std::vector<double> o = gemm(a, m.wo, m.bo.data());
      std::vector<double> res(static_cast<size_t>(H));
      for (int64_t j = 0; j < H; ++j) res[size_t(j)] = rt(x[size_t(row * H + j)] + o[size_t(j)]);
      std::vector<double> h2 = rms(res.data(), m.post_w, m.post_b);
      if (spec.int8) quant_row(h2);
      const std::vector<double> g = gemm(h2, m.w1, nullptr);
      std::vector<double> act(static_cast<size_t>(F));
      for (int64_t j = 0; j < F; ++j) {
        const double gate = g[size_t(j)];
        act[size_t(j)] = rt(gate / (1 + std::exp(-gate)) * g[size_t(F + j)]);
        if (spec.int8) act[size_t(j)] = rt(act[size_t(j)] * double(float(m.ffn_smooth[size_t(j)])));
      }
      if (spec.int8) quant_row(act);
      const std::vector<double> f = gemm(act, m.w2, nullptr);
      for (int64_t j = 0; j < H; ++j) r.out[size_t(row * H + j)] = rt(res[size_t(j)] + f[size_t(j)]);
    }
    t0 += len;
  }
  return r;
}

// The prompts of a test: seeded hidden states in [-1, 1], stored in T.
template <class T>
std::vector<T> hidden_states(int64_t tokens, int64_t hidden, uint32_t seed) {
  std::vector<T> v;
  for (float f : uniform(size_t(tokens * hidden), seed, -1.0f, 1.0f)) v.push_back(T(f));
  return v;
}

template <class T>
std::vector<double> values(const std::vector<T>& v) {
  std::vector<double> r;
  for (const T& e : v) r.push_back(blas_test::value_of(e));
  return r;
}

// Rows `idx` of a row-major matrix of `cols` columns.
template <class V>
V pick_rows(const V& m, int64_t cols, const std::vector<int64_t>& idx) {
  V r;
  for (int64_t i : idx) r.insert(r.end(), m.begin() + i * cols, m.begin() + (i + 1) * cols);
  return r;
}

// The packed prompts (rows of every sequence but its last token) and the
// new tokens (each sequence's last row) of one set of states over lens + 1.
template <class V>
void split_prompts(const V& all, int64_t cols, const std::vector<int64_t>& lens, V* prompts, V* news) {
  int64_t row = 0;
  for (int64_t len : lens) {
    std::vector<int64_t> idx(static_cast<size_t>(len));
    std::iota(idx.begin(), idx.end(), row);
    const V p = pick_rows(all, cols, idx);
    prompts->insert(prompts->end(), p.begin(), p.end());
    const V n = pick_rows(all, cols, {row + len});
    news->insert(news->end(), n.begin(), n.end());
    row += len + 1;
  }
}

// An index array on the host and in a context's memory (host memory for a
// CPU context), as VectorParam<int>.
class Vp {
 public:
  Vp(const api::Context& ctx, std::vector<int> v) : host_(std::move(v)), dev_(ctx, host_.size()) {
    dev_.put(host_);
  }
  VectorParam<int> get() const {
    VectorParam<int> p;
    p.cpu = host_.empty() ? nullptr : host_.data();
    p.len = int64_t(host_.size());
    p.ryx = host_.empty() ? nullptr : dev_.get();
    return p;
  }
  const std::vector<int>& host() const { return host_; }

 private:
  std::vector<int> host_;
  op_test::Buf<int> dev_;
};

inline double max_abs(const std::vector<double>& v) {
  double a = 0;
  for (double e : v) a = std::max(a, std::fabs(e));
  return a;
}

// got within bound of want, element by element (NaN never is).
inline void expect_within(const std::vector<double>& got, const std::vector<double>& want,
                          double bound, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_LE(std::fabs(got[i] - want[i]), bound)
        << what << ": element " << i << " is " << got[i] << ", expected " << want[i];
}

// Runs a call and waits for the stream, also when the call throws (the work
// it queued first reads the tensors of the caller's frame).
template <class Fn>
void run_and_wait(api::Context& ctx, DMTContext* dc, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    ryx_wait(ctx.get_stream());
    dc->reset_rt_guard();
    throw;
  }
  EXPECT_EQ(ryx_wait(ctx.get_stream()), 0);
  dc->reset_rt_guard();
}

// A weight in a context's memory, [rows, cols] with its scales.
template <class TW>
std::unique_ptr<Held<TW>> held_weight(api::Context& ctx, const Weight<TW>& wt) {
  return std::make_unique<Held<TW>>(ctx, std::vector<int64_t>{wt.rows, wt.cols}, wt.codes, wt.scales);
}

// The message a failed step throws, split into the file's base name and the
// line ("" and -1 when the call threw something else or nothing).
struct Thrown {
  std::string file;
  int line = -1;
  std::string what;
};
template <class Fn>
Thrown thrown_by(Fn&& fn) {
  Thrown t;
  try {
    fn();
  } catch (const std::runtime_error& e) {
    t.what = e.what();
    const size_t at = t.what.find("in file: ");
    const size_t ln = t.what.find(" line: ");
    if (at != std::string::npos && ln != std::string::npos) {
      t.file = t.what.substr(at + 9, ln - at - 9);
      t.line = std::stoi(t.what.substr(ln + 7));
    }
  } catch (const std::exception& e) {
    t.what = std::string("other: ") + e.what();
  }
  return t;
}

}  // namespace layer_test
