// What the rotary block tests share: seeded queries, keys and tables, and the
// two rotations written from their meaning in float64, head by head.
#pragma once

#include <functional>
#include <vector>

#include "block_test.h"

namespace rope_test {

using namespace block_test;

// cos and sin of table element e for token t.
using TableAt = std::function<double(int64_t t, int64_t e)>;

// Rows [tokens][heads][head_dim] with the first `width` elements of every
// head rotated, the rest as they were. GPT-J pairs (2i, 2i + 1): out[2i] =
// x[2i] cos(2i) - x[2i+1] sin(2i), out[2i+1] = x[2i] sin(b) + x[2i+1] cos(b),
// b = 2i + 1 (per_pair: i for both). NeoX pairs (l, l + h), h = width / 2:
// out[l] = x[l] cos(l) - x[l+h] sin(l), out[l+h] = x[l] sin(l2) + x[l+h]
// cos(l2), l2 = l + h (same_index: l).
struct Rotation {
  bool neox = false;
  bool per_pair = false;
  bool same_index = false;
  bool products_in_T = false;  // each product is rounded to T (2-byte data and table)
};

template <class T>
std::vector<double> rotate(const std::vector<T>& x, int64_t tokens, int64_t heads,
                           int64_t head_dim, int64_t width, const TableAt& cos,
                           const TableAt& sin, Rotation r) {
  std::vector<double> y;
  for (const T& v : x) y.push_back(value(v));
  for (int64_t t = 0; t < tokens; ++t)
    for (int64_t h = 0; h < heads; ++h) {
      const size_t base = size_t((t * heads + h) * head_dim);
      auto xv = [&](int64_t e) { return value(x[base + size_t(e)]); };
      auto P = [&](double v) { return r.products_in_T ? stored<T>(v) : v; };
      if (!r.neox) {
        for (int64_t i = 0; 2 * i + 1 < width; ++i) {
          const int64_t a = r.per_pair ? i : 2 * i, b = r.per_pair ? i : 2 * i + 1;
          y[base + size_t(2 * i)] = P(xv(2 * i) * cos(t, a)) - P(xv(2 * i + 1) * sin(t, a));
          y[base + size_t(2 * i + 1)] = P(xv(2 * i) * sin(t, b)) + P(xv(2 * i + 1) * cos(t, b));
        }
      } else {
        const int64_t half = width / 2;
        for (int64_t l = 0; l < half; ++l) {
          const int64_t l2 = r.same_index ? l : l + half;
          y[base + size_t(l)] = P(xv(l) * cos(t, l)) - P(xv(l + half) * sin(t, l));
          y[base + size_t(l + half)] = P(xv(l) * sin(t, l2)) + P(xv(l + half) * cos(t, l2));
        }
      }
    }
  return y;
}

// Products are rounded to T when data and table are the same 2-byte type.
template <class TX, class TW>
constexpr bool products_in_T() {
  return std::is_same_v<TX, TW> && !std::is_same_v<TX, float>;
}

// The tolerance of a rotation in units of T: 3 when every product and sum is
// rounded to a 2-byte T (a table of the same type), else 1.
template <class TX, class TW>
constexpr double rope_ulps() {
  return std::is_same_v<TX, TW> && !std::is_same_v<TX, float> ? 3 : 1;
}

}  // namespace rope_test
