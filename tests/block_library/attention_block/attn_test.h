// What the attention block tests share: tensors over a context's memory,
// seeded batches of sequences with their keys and values placed in every
// cache layout the blocks read (new-token rows, paged caches through a
// shuffled block table, contiguous per-sequence caches), int8 codes with the
// scales the blocks pass on, and the float64 attention of what the elements
// mean: softmax(q.k^T * scale + mask + slope * distance) . v per sequence and
// head, causal end-aligned, head h on kv head h / (H / KV).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"
#include "op_test.h"
#include "ryx/runtime.h"

namespace attn_test {

namespace api = quarn::ryx::api;
using namespace quarn::ryx::dmtblock;

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A tensor over memory of a context's device (host memory on a CPU context),
// with optional scale and max buffers of its own.
template <class T>
class Dev {
 public:
  Dev(const api::Context& ctx, std::vector<int64_t> shape, const std::vector<T>& values,
      const std::vector<float>& scales = {}, const std::vector<float>& maxima = {})
      : data_(ctx, std::max<size_t>(values.size(), 1)), n_(values.size()) {
    data_.put(values);
    float *s = nullptr, *m = nullptr;
    if (!scales.empty()) {
      scale_ = std::make_unique<op_test::Buf<float>>(ctx, scales.size());
      scale_->put(scales);
      s = scale_->get();
    }
    if (!maxima.empty()) {
      max_ = std::make_unique<op_test::Buf<float>>(ctx, maxima.size());
      max_->put(maxima);
      m = max_->get();
    }
    t_ = Tensor(data_.get(), m, s, DataTypeToEnum<T>::value, shape);
  }
  Tensor* get() { return &t_; }
  Tensor* operator->() { return &t_; }
  std::vector<T> read() const {
    std::vector<T> v = data_.read();
    v.resize(n_);
    return v;
  }
  std::vector<uint8_t> bytes() const {
    const std::vector<T> v = read();
    const auto* b = reinterpret_cast<const uint8_t*>(v.data());
    return std::vector<uint8_t>(b, b + v.size() * sizeof(T));
  }
  void put(const std::vector<T>& v) { data_.put(v); }

 private:
  op_test::Buf<T> data_;
  size_t n_;
  std::unique_ptr<op_test::Buf<float>> scale_, max_;
  Tensor t_;
};

inline std::unique_ptr<api::Context> make_context(api::DeviceType type) {
  return op_test::context(type);
}

// int8 codes: value = code * s / 127 with one absmax s (per tensor), or code
// / s[c] per channel c (kv head * head_dim + d).
enum class Quant { None, PerTensor, PerChannel };

// One batch: sequence b has q_lens[b] new tokens and kv_lens[b] keys (its
// queries are its last positions), H query heads and KV key/value heads of
// D elements.
struct Spec {
  std::vector<int> q_lens, kv_lens;
  int64_t heads = 4, kv_heads = 2, dim = 32;
  int64_t block_size = 16;
  Quant quant = Quant::None;
  uint64_t seed = 1;

  int64_t batch() const { return int64_t(q_lens.size()); }
  int kv_len(size_t b) const { return kv_lens.empty() ? q_lens[b] : kv_lens[b]; }
  int64_t longest_q() const { return *std::max_element(q_lens.begin(), q_lens.end()); }
  int64_t longest_kv() const {
    int64_t m = 0;
    for (size_t b = 0; b < q_lens.size(); ++b) m = std::max<int64_t>(m, kv_len(b));
    return m;
  }
};

template <class T, class TKV>
struct Batch {
  Spec s;
  int64_t max_kv;
  std::vector<int> q_off, kv_off;  // offsets of the new tokens, of all positions
  std::vector<T> q;                // [q tokens][H][D]
  std::vector<TKV> k, v;           // logical [b][KV][max_kv][D]
  std::vector<double> kd, vd;      // what they mean
  std::vector<float> k_scale, v_scale;
  std::vector<float> slopes;

  explicit Batch(const Spec& spec) : s(spec) {
    std::mt19937_64 rng(s.seed);
    auto uni = [&](double r) { return std::uniform_real_distribution<double>(-r, r)(rng); };
    max_kv = s.longest_kv();
    q_off = {0};
    kv_off = {0};
    for (size_t b = 0; b < size_t(s.batch()); ++b) {
      q_off.push_back(q_off.back() + s.q_lens[b]);
      kv_off.push_back(kv_off.back() + s.kv_len(b));
    }
    for (int64_t i = 0; i < q_off.back() * s.heads * s.dim; ++i) q.push_back(T(float(uni(1.0))));
    const int64_t channels = s.kv_heads * s.dim;
    if (s.quant == Quant::PerTensor) {
      k_scale = {float(2.0 + uni(1.0))};
      v_scale = {float(2.0 + uni(1.0))};
    } else if (s.quant == Quant::PerChannel) {
      for (int64_t c = 0; c < channels; ++c) k_scale.push_back(float(100.0 + uni(60.0)));
      for (int64_t c = 0; c < channels; ++c) v_scale.push_back(float(100.0 + uni(60.0)));
    }
    const size_t n = size_t(s.batch() * s.kv_heads * max_kv * s.dim);
    auto fill = [&](std::vector<TKV>& st, std::vector<double>& m, const std::vector<float>& sc) {
      st.resize(n);
      m.resize(n);
      for (size_t i = 0; i < n; ++i) {
        const int64_t c = (int64_t(i) / (max_kv * s.dim)) % s.kv_heads * s.dim + int64_t(i) % s.dim;
        if constexpr (std::is_same_v<TKV, int8_t>) {
          st[i] = int8_t(std::lround(uni(127.0)));
          m[i] = s.quant == Quant::PerTensor ? double(st[i]) * sc[0] / 127.0
                                             : double(st[i]) / sc[size_t(c)];
        } else {
          st[i] = TKV(float(uni(1.0)));
          m[i] = double(float(st[i]));
        }
      }
    };
    fill(k, kd, k_scale);
    fill(v, vd, v_scale);
    for (int64_t h = 0; h < s.heads; ++h) slopes.push_back(float(0.05 + 0.1 * std::abs(uni(1.0))));
  }

  size_t at(int64_t b, int64_t h, int64_t j) const {
    return size_t(((b * s.kv_heads + h) * max_kv + j) * s.dim);
  }

  // The new tokens' keys and values, token-major [tokens][KV][D] (the last
  // q_lens[b] positions of each sequence).
  std::vector<TKV> rows(const std::vector<TKV>& x) const {
    std::vector<TKV> r;
    for (int64_t b = 0; b < s.batch(); ++b) {
      const int64_t lk = s.kv_len(size_t(b)), lq = s.q_lens[size_t(b)];
      for (int64_t j = lk - lq; j < lk; ++j)
        for (int64_t h = 0; h < s.kv_heads; ++h)
          r.insert(r.end(), x.begin() + int64_t(at(b, h, j)), x.begin() + int64_t(at(b, h, j)) + s.dim);
    }
    return r;
  }

  // The paged cache [blocks][KV][block_size][D] of every position, through
  // a shuffled block table [batch][max_blocks] (two spare blocks).
  struct Paged {
    std::vector<TKV> k, v;
    std::vector<int> table;
    int64_t blocks, max_blocks;
  };
  Paged paged() const {
    Paged p;
    const int64_t bs = s.block_size;
    p.max_blocks = (max_kv + bs - 1) / bs + 1;
    p.blocks = s.batch() * p.max_blocks + 2;
    std::vector<int> ids(static_cast<size_t>(p.blocks));
    std::iota(ids.begin(), ids.end(), 0);
    std::mt19937_64 rng(s.seed + 7);
    std::shuffle(ids.begin(), ids.end(), rng);
    p.table.assign(ids.begin(), ids.begin() + s.batch() * p.max_blocks);
    p.k.assign(size_t(p.blocks * s.kv_heads * bs * s.dim), TKV(0));
    p.v = p.k;
    for (int64_t b = 0; b < s.batch(); ++b)
      for (int64_t h = 0; h < s.kv_heads; ++h)
        for (int64_t j = 0; j < s.kv_len(size_t(b)); ++j) {
          const int64_t blk = p.table[size_t(b * p.max_blocks + j / bs)];
          const size_t to = size_t(((blk * s.kv_heads + h) * bs + j % bs) * s.dim);
          std::copy_n(&k[at(b, h, j)], s.dim, &p.k[to]);
          std::copy_n(&v[at(b, h, j)], s.dim, &p.v[to]);
        }
    return p;
  }

  // Contiguous caches "BHLD" [slots][KV][max_seq_len][D]: sequence b in slot
  // slots[b] = b + 1 (slot 0 spare).
  struct Slots {
    std::vector<TKV> k, v;
    std::vector<int> slots;
    int64_t count, max_seq_len;
  };
  Slots contiguous() const {
    Slots c;
    c.count = s.batch() + 1;
    c.max_seq_len = max_kv + 3;
    for (int64_t b = 0; b < s.batch(); ++b) c.slots.push_back(int(b + 1));
    c.k.assign(size_t(c.count * s.kv_heads * c.max_seq_len * s.dim), TKV(0));
    c.v = c.k;
    for (int64_t b = 0; b < s.batch(); ++b)
      for (int64_t h = 0; h < s.kv_heads; ++h)
        for (int64_t j = 0; j < s.kv_len(size_t(b)); ++j) {
          const size_t to = size_t(((c.slots[size_t(b)] * s.kv_heads + h) * c.max_seq_len + j) * s.dim);
          std::copy_n(&k[at(b, h, j)], s.dim, &c.k[to]);
          std::copy_n(&v[at(b, h, j)], s.dim, &c.v[to]);
        }
    return c;
  }

  // The per-sequence lengths (decoding's usual_lod_vp).
  std::vector<int> lens() const {
    std::vector<int> l;
    for (int64_t b = 0; b < s.batch(); ++b) l.push_back(s.kv_len(size_t(b)));
    return l;
  }

  // The float64 result [q tokens][H][D]. mask(b, h, i, j) is added to the
  // logits (-inf hides a key).
  std::vector<double> reference(double scale, bool causal, bool with_slopes,
                                const std::function<double(int64_t, int64_t, int64_t, int64_t)>&
                                    mask = nullptr) const {
    const int64_t g = s.heads / s.kv_heads, d = s.dim;
    std::vector<double> o(size_t(q_off.back() * s.heads * d), 0.0);
    for (int64_t b = 0; b < s.batch(); ++b) {
      const int64_t lq = s.q_lens[size_t(b)], lk = s.kv_len(size_t(b));
      for (int64_t h = 0; h < s.heads; ++h)
        for (int64_t i = 0; i < lq; ++i) {
          const int64_t t = q_off[size_t(b)] + i;
          std::vector<double> x(size_t(lk), -kInf);
          double m = -kInf;
          for (int64_t j = 0; j < lk; ++j) {
            if (causal && j > i + lk - lq) continue;
            double dot = 0;
            for (int64_t e = 0; e < d; ++e)
              dot += double(float(q[size_t((t * s.heads + h) * d + e)])) * kd[at(b, h / g, j) + size_t(e)];
            double l = dot * scale;
            if (mask) l += mask(b, h, i, j);
            if (with_slopes) l += slopes[size_t(h)] * double(j - i - lk + lq);
            x[size_t(j)] = l;
            m = std::max(m, l);
          }
          if (m == -kInf) continue;
          double sum = 0;
          std::vector<double> acc(size_t(d), 0.0);
          for (int64_t j = 0; j < lk; ++j) {
            if (x[size_t(j)] == -kInf) continue;
            const double p = std::exp(x[size_t(j)] - m);
            sum += p;
            for (int64_t e = 0; e < d; ++e) acc[size_t(e)] += p * vd[at(b, h / g, j) + size_t(e)];
          }
          for (int64_t e = 0; e < d; ++e) o[size_t((t * s.heads + h) * d + e)] = acc[size_t(e)] / sum;
        }
    }
    return o;
  }
};

// One step of T's rounding at magnitude x.
template <class T>
double ulp(double x) {
  x = std::abs(x);
  if constexpr (std::is_same_v<T, float>) {
    return std::max(x, 1e-30) * 0x1.0p-23;
  } else if constexpr (std::is_same_v<T, bfloat16>) {
    const int e = x > 0 ? std::ilogb(x) : -126;
    return std::ldexp(1.0, std::max(e, -126) - 7);
  } else {
    const int e = x > 0 ? std::ilogb(x) : -14;
    return std::ldexp(1.0, std::max(e, -14) - 10);
  }
}

template <class T>
std::vector<double> values_of(const std::vector<T>& v) {
  std::vector<double> r;
  for (const T& x : v) r.push_back(double(float(x)));
  return r;
}

// got against want row by row (rows of `width`): within two roundings of T
// of the row's largest |want| (1e-5 relative for float).
template <class T>
void expect_rows_near(const std::vector<double>& got, const std::vector<double>& want,
                      int64_t width, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t r = 0; r * size_t(width) < want.size(); ++r) {
    double m = 0;
    for (int64_t e = 0; e < width; ++e) m = std::max(m, std::abs(want[r * size_t(width) + size_t(e)]));
    const double bound = std::is_same_v<T, float> ? 1e-5 * m : 2 * ulp<T>(m);
    for (int64_t e = 0; e < width; ++e) {
      const size_t i = r * size_t(width) + size_t(e);
      ASSERT_LE(std::abs(got[i] - want[i]), bound)
          << what << ": row " << r << " element " << e << " is " << got[i] << ", expected "
          << want[i];
    }
  }
}

// The file a check failure names, "out_of_range" for std::out_of_range, or
// "" when nothing is thrown.
template <class F>
std::string thrown_from(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    const std::string m = e.what();
    const size_t at = m.find("in file: ");
    if (at == std::string::npos) return m;
    return m.substr(at + 9);
  } catch (const std::out_of_range&) {
    return "out_of_range";
  }
  return "";
}

inline VectorParam<int> host(const std::vector<int>& v) {
  return VectorParam<int>{v.data(), int64_t(v.size()), nullptr};
}

}  // namespace attn_test
