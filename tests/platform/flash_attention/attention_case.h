// One attention problem for the tests: seeded inputs in the element types of
// a library instance, laid out as the prefill entry reads them (plain rows or
// a paged cache with a shuffled block table), and the float64 softmax
// attention of the values those elements hold.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <type_traits>
#include <vector>

#include "framework/elem_types.h"
#include "ryfa/ryfa.h"

namespace ryfa_test {

// Negated, it marks a hidden key in the mask, in the score rows and as the starting maximum, so
// one comparison finds masked keys and rows with nothing visible.
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Raw settings of a problem. Unset fields (-1 or empty) are resolved by the accessors below, so
// read lengths and widths through those. heads has to be a multiple of kv_heads, because
// reference() maps head h to key head h / (heads / kv_heads).
struct Spec {
  std::vector<int> q_lens;
  std::vector<int> kv_lens;  // empty: the query lengths
  int64_t heads = 4;
  int64_t kv_heads = 2;
  int64_t dim = 64;
  int64_t v_dim = -1;  // -1: dim
  bool causal = true;
  // reference() reads exactly 1.0f as "use 1 / sqrt(dim)", which is 0.125 for dim 64, so a literal
  // factor of 1 cannot be requested.
  float scale = 1.0f;
  int64_t vsl = ATTN_LVSL;  // ATTN_NOVSL: every sequence max_q_len / max_kv_len long
  int64_t max_q_len = -1;   // -1: the longest sequence
  int64_t max_kv_len = -1;
  bool mask = false;
  // Up to four axes, aligned from the right with [batch, heads, query, key]; an axis of 1 is
  // broadcast.
  std::vector<int64_t> mask_shape;
  bool slopes = false;
  // Empty means one slope per head. Two axes with a first axis other than 1 mean separate slopes
  // per sequence.
  std::vector<int64_t> slopes_shape;
  int64_t block_size = 0;  // > 0: prefix mode, keys from a paged cache
  double q_range = 2.0;    // inputs are uniform in +-range
  double kv_range = 1.0;
  uint64_t seed = 1;

  int64_t batch() const { return int64_t(q_lens.size()); }
  int64_t vdim() const { return v_dim == -1 ? dim : v_dim; }
  int kv_len(size_t b) const { return kv_lens.empty() ? q_lens[b] : kv_lens[b]; }
  // With no explicit maximum, q_lens must hold at least one length, because the iterator is
  // dereferenced.
  int64_t max_q() const {
    return max_q_len >= 0 ? max_q_len : *std::max_element(q_lens.begin(), q_lens.end());
  }
  // An explicit maximum must not be below the longest key length: it is the row stride of kq and
  // vq, and a longer sequence would run into the next head's rows.
  int64_t max_kv() const {
    if (max_kv_len >= 0) return max_kv_len;
    int64_t m = 0;
    for (size_t b = 0; b < q_lens.size(); ++b) m = std::max<int64_t>(m, kv_len(b));
    return m;
  }
};

template <class T>
float to_float(T x) {
  if constexpr (std::is_same_v<T, int8_t>)
    return float(x);
  else
    return float(x);
}

// The inputs of one call in element types, and what they mean in float64.
template <class TQ, class TK, class TBIAS, int MODE>
struct Inputs {
  Spec s;
  int64_t batch, max_q, max_kv, dim, vdim;
  // Prefix sums with batch + 1 entries, so a length is off[b + 1] - off[b]. Lengths {3, 5} give
  // {0, 3, 8}, or {0, 5, 10} with NOVSL.
  std::vector<int> q_off, kv_off;  // offsets (plain layout; NOVSL: b * max)
  std::vector<TQ> q;               // [tokens][heads][dim]
  std::vector<TK> k, v;    // plain [tokens][kv_heads][dim] or cache [blocks][kv_heads][bs][dim]
  std::vector<int> table;  // [batch][max_blocks]
  int64_t max_blocks = 0;
  std::vector<TBIAS> mask;
  std::vector<float> slopes;
  std::vector<float> k_scale, v_scale;
  // Meaning: key(b, kvh, j, d) and value(...) in float64.
  std::vector<double> kq, vq;  // [batch][kv_heads][max_kv][dim]
  std::vector<double> qd;      // float64 q
  std::vector<double> maskd;   // float64 mask, its own shape

  // All draws come from one engine in a fixed order: queries, scales, keys, values, block ids,
  // mask, slopes. Moving or adding a draw changes the data that follows it for the same seed.
  explicit Inputs(const Spec& spec) : s(spec) {
    batch = s.batch();
    max_q = s.max_q();
    max_kv = s.max_kv();
    dim = s.dim;
    vdim = s.vdim();
    std::mt19937_64 rng(s.seed);
    auto uni = [&](double r) { return std::uniform_real_distribution<double>(-r, r)(rng); };
    const bool novsl = s.vsl == ATTN_NOVSL;
    q_off.assign(1, 0);
    kv_off.assign(1, 0);
    for (int64_t b = 0; b < batch; ++b) {
      q_off.push_back(q_off.back() + (novsl ? int(max_q) : s.q_lens[size_t(b)]));
      kv_off.push_back(kv_off.back() + (novsl ? int(max_kv) : s.kv_len(size_t(b))));
    }
    const int64_t tokens = q_off.back();
    q.resize(size_t(tokens * s.heads * dim));
    qd.resize(q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      // The draw is narrowed to TQ first and qd is read back from the stored element, so the
      // reference carries no error from rounding the input.
      q[i] = TQ(float(uni(s.q_range)));
      qd[i] = to_float(q[i]);
    }
    if constexpr (MODE == 1) {
      // One scale for the whole tensor, between 1 and 3. A code c means c * scale / 127, so 127
      // with scale 2 means 2.0.
      k_scale = {float(2.0 + uni(1.0))};
      v_scale = {float(2.0 + uni(1.0))};
    } else if constexpr (MODE == 3) {
      // One scale per kv head and column, used as a divisor and kept between 40 and 160, hence
      // never zero. Code 50 with scale 100 means 0.5.
      for (int64_t c = 0; c < s.kv_heads * dim; ++c) k_scale.push_back(float(100.0 + uni(60.0)));
      for (int64_t c = 0; c < s.kv_heads * vdim; ++c) v_scale.push_back(float(100.0 + uni(60.0)));
    }
    // Keys and values per sequence position, then placed.
    kq.assign(size_t(batch * s.kv_heads * max_kv * dim), 0.0);
    vq.assign(size_t(batch * s.kv_heads * max_kv * vdim), 0.0);
    // Dense staging copies shaped like kq and vq, so index i names the same element in codes and
    // meaning whatever cache layout follows.
    std::vector<TK> kl(kq.size()), vl(vq.size());
    auto fill = [&](std::vector<TK>& stored, std::vector<double>& meaning, int64_t width,
                    const std::vector<float>& scale) {
      for (size_t i = 0; i < stored.size(); ++i) {
        // The sequence and position drop out, leaving head * width + column. With 2 kv heads,
        // max_kv 10 and width 64, i = 700 is head 1, column 60, so c = 124.
        const int64_t c = (int64_t(i) / (max_kv * width)) % s.kv_heads * width + int64_t(i) % width;
        if constexpr (std::is_same_v<TK, int8_t>) {
          // Rounding keeps codes within -127..127; -128 does not occur. int8 keys need MODE 1 or
          // 3, since other modes leave the scale vector empty.
          stored[i] = int8_t(std::lround(uni(127.0)));
          meaning[i] = MODE == 1 ? double(stored[i]) * scale[0] / 127.0
                                 : double(stored[i]) / scale[size_t(c)];
        } else {
          stored[i] = TK(float(uni(s.kv_range)));
          meaning[i] = to_float(stored[i]);
        }
      }
    };
    fill(kl, kq, dim, k_scale);
    fill(vl, vq, vdim, v_scale);
    auto logical = [&](int64_t b, int64_t h, int64_t j, int64_t width) {
      return ((b * s.kv_heads + h) * max_kv + j) * width;
    };
    if (s.block_size > 0) {
      const int64_t bs = s.block_size;
      // Rounded up plus one spare table entry per sequence: max_kv 20 with blocks of 16 gives 2 +
      // 1 = 3.
      max_blocks = (max_kv + bs - 1) / bs + 1;
      // Three more blocks than the table refers to, so some ids belong to no sequence.
      const int64_t blocks = batch * max_blocks + 3;
      std::vector<int> ids(static_cast<size_t>(blocks));
      std::iota(ids.begin(), ids.end(), 0);
      std::shuffle(ids.begin(), ids.end(), rng);
      table.assign(ids.begin(), ids.begin() + batch * max_blocks);
      k.assign(size_t(blocks * s.kv_heads * bs * dim), TK(0));
      v.assign(size_t(blocks * s.kv_heads * bs * vdim), TK(0));
      for (int64_t b = 0; b < batch; ++b)
        for (int64_t h = 0; h < s.kv_heads; ++h)
          for (int64_t j = 0; j < kv_off[size_t(b) + 1] - kv_off[size_t(b)]; ++j) {
            const int64_t blk = table[size_t(b * max_blocks + j / bs)];
            // Inside a block the head comes before the position. For block 5, 2 kv heads, h = 1, j
            // = 20 and bs = 16, the row is (5 * 2 + 1) * 16 + 4 = 180.
            const int64_t at = (blk * s.kv_heads + h) * bs + j % bs;
            std::copy_n(&kl[size_t(logical(b, h, j, dim))], dim, &k[size_t(at * dim)]);
            std::copy_n(&vl[size_t(logical(b, h, j, vdim))], vdim, &v[size_t(at * vdim)]);
          }
    } else {
      const int64_t kv_tokens = kv_off.back();
      k.assign(size_t(kv_tokens * s.kv_heads * dim), TK(0));
      v.assign(size_t(kv_tokens * s.kv_heads * vdim), TK(0));
      for (int64_t b = 0; b < batch; ++b)
        for (int64_t h = 0; h < s.kv_heads; ++h)
          for (int64_t j = 0; j < kv_off[size_t(b) + 1] - kv_off[size_t(b)]; ++j) {
            // Plain rows put the token before the head, the reverse of the staging order, so each
            // head's row is copied separately.
            const int64_t t = kv_off[size_t(b)] + j;
            std::copy_n(&kl[size_t(logical(b, h, j, dim))], dim,
                        &k[size_t((t * s.kv_heads + h) * dim)]);
            std::copy_n(&vl[size_t(logical(b, h, j, vdim))], vdim,
                        &v[size_t((t * s.kv_heads + h) * vdim)]);
          }
    }
    if (s.mask) {
      int64_t n = 1;
      for (int64_t d : s.mask_shape) n *= d;
      for (int64_t i = 0; i < n; ++i) {
        // Now and then a key masked out entirely.
        const double x = (i % 7 == 3) ? -kInf : uni(2.0);
        mask.push_back(TBIAS(float(x)));
        maskd.push_back(to_float(mask.back()));
      }
    }
    if (s.slopes) {
      int64_t n = 1;
      for (int64_t d : s.slopes_shape) n *= d;
      // The product over an empty shape is 1, so the per-head count has to be set explicitly.
      if (s.slopes_shape.empty()) n = s.heads;
      for (int64_t i = 0; i < n; ++i) slopes.push_back(float(0.05 + 0.1 * std::abs(uni(1.0))));
    }
  }

  double mask_at(int64_t b, int64_t h, int64_t i, int64_t j) const {
    const int64_t idx[4] = {b, h, i, j};
    int64_t dims[4] = {1, 1, 1, 1};
    const size_t r = s.mask_shape.size();
    // Right alignment: shape {5, 7} becomes {1, 1, 5, 7}, and i = 2, j = 3 reads element 2 * 7 + 3
    // = 17.
    for (size_t a = 0; a < r; ++a) dims[4 - r + a] = s.mask_shape[a];
    int64_t at = 0;
    for (int a = 0; a < 4; ++a) at = at * dims[a] + (dims[a] == 1 ? 0 : idx[a]);
    return maskd[size_t(at)];
  }

  // The float64 attention result [tokens][heads][vdim].
  std::vector<double> reference() const {
    const int64_t g = s.heads / s.kv_heads;
    const double scale = s.scale == 1.0f ? 1.0 / std::sqrt(double(dim)) : double(s.scale);
    std::vector<double> o(size_t(q_off.back() * s.heads * vdim), 0.0);
    for (int64_t b = 0; b < batch; ++b) {
      const int64_t lq = q_off[size_t(b) + 1] - q_off[size_t(b)];
      const int64_t lk = kv_off[size_t(b) + 1] - kv_off[size_t(b)];
      for (int64_t h = 0; h < s.heads; ++h) {
        const int64_t kvh = h / g;
        const double slope =
            s.slopes
                ? slopes[size_t(
                      (s.slopes_shape.size() == 2 && s.slopes_shape[0] != 1 ? b * s.heads : 0) + h)]
                : 0.0;
        for (int64_t i = 0; i < lq; ++i) {
          const int64_t t = q_off[size_t(b)] + i;
          const double* qi = &qd[size_t((t * s.heads + h) * dim)];
          // Keys skipped by the causal test keep minus infinity and are passed over in the second
          // loop.
          std::vector<double> sc(size_t(lk), -kInf);
          double m = -kInf;
          for (int64_t j = 0; j < lk; ++j) {
            // Queries line up with the end of the keys. With lq = 3 and lk = 5, query 0 sees keys
            // 0 to 2 and query 2 sees all five.
            if (s.causal && j > i + lk - lq) continue;
            const double* kj = &kq[size_t(((b * s.kv_heads + kvh) * max_kv + j) * dim)];
            double dot = 0;
            for (int64_t d = 0; d < dim; ++d) dot += qi[d] * kj[d];
            double x = dot * scale;
            if (s.mask) x += mask_at(b, h, i, j);
            // Uses the same end alignment, so the bias is zero at the last causally visible key
            // and falls by one slope per step back.
            if (s.slopes) x += slope * double(j - i - lk + lq);
            sc[size_t(j)] = x;
            m = std::max(m, x);
          }
          // Also covers lk of 0; going on would divide 0 by 0.
          if (m == -kInf) continue;  // no visible key: zeros
          double sum = 0;
          std::vector<double> acc(size_t(vdim), 0.0);
          for (int64_t j = 0; j < lk; ++j) {
            if (sc[size_t(j)] == -kInf) continue;
            // Subtracting the maximum keeps each weight at or below 1, so exp cannot overflow, and
            // the top key adds exactly 1 to sum. The common factor cancels in the division.
            const double p = std::exp(sc[size_t(j)] - m);
            sum += p;
            const double* vj = &vq[size_t(((b * s.kv_heads + kvh) * max_kv + j) * vdim)];
            for (int64_t d = 0; d < vdim; ++d) acc[size_t(d)] += p * vj[d];
          }
          for (int64_t d = 0; d < vdim; ++d)
            o[size_t((t * s.heads + h) * vdim + d)] = acc[size_t(d)] / sum;
        }
      }
    }
    return o;
  }

  // The largest value magnitude: the scale of every output.
  double value_scale() const {
    // Covers positions beyond a sequence's length too, so it may exceed what a call can reach but
    // still bounds any weighted average.
    double m = 0;
    for (double x : vq) m = std::max(m, std::abs(x));
    return m;
  }
};

// One step of the output type's rounding at x (the distance to the next
// representable value of that magnitude).
template <class TO>
double ulp(double x) {
  x = std::abs(x);
  if constexpr (std::is_same_v<TO, float>) {
    // Proportional to x rather than the exact spacing: 1.5 gives 1.5 * 2^-23. The floor keeps it
    // above zero at x = 0.
    return std::max(x, 1e-30) * 0x1.0p-23;
  } else if constexpr (std::is_same_v<TO, bfloat16>) {
    // Zero has no usable ilogb, so it takes the smallest normal exponent. With 7 fraction bits, x
    // = 1 gives 2^-7.
    const int e = x > 0 ? std::ilogb(x) : -126;
    return std::ldexp(1.0, std::max(e, -126) - 7);
  } else {
    // Other types are taken to have 10 fraction bits and a smallest exponent of -14: x = 3 gives
    // 2^-9, and 0 gives 2^-24.
    const int e = x > 0 ? std::ilogb(x) : -14;
    return std::ldexp(1.0, std::max(e, -14) - 10);
  }
}

}  // namespace ryfa_test
