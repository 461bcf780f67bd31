// What the normalisation blocks share: the rows of a tensor of rank two or
// more, and the test that a tensor the operators see only as a flat buffer
// holds what they will read or write. The operators take m and n alone, so
// a short buffer would be read or written past its end; the blocks refuse
// it first.
#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor.h"

namespace quarn::ryx::dmtblock::norm {

// m rows of n: the product of all dimensions but the last, and the last.
// valid is false for a negative dimension or a product beyond 64 bits.
struct Rows {
  int64_t m = 0, n = 0;
  bool valid = false;
};

inline Rows rows_of(const std::vector<int64_t>& shape) {
  Rows r;
  if (shape.empty()) return r;
  int64_t m = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) {
    if (shape[i] < 0 || __builtin_mul_overflow(m, shape[i], &m)) return r;
  }
  const int64_t n = shape.back();
  int64_t mn = 0;
  if (n < 0 || __builtin_mul_overflow(m, n, &mn)) return r;
  r.m = m;
  r.n = n;
  r.valid = true;
  return r;
}

// t holds at least `count` elements (a shape that overflows holds none).
inline bool holds(const Tensor& t, int64_t count) {
  const int64_t have = t.numel();
  return have >= 0 && have >= count;
}

// An int8 activation's row scales live in its pc_scale_, which a scratch
// tensor sizes by its dimension 0: that dimension must cover the m rows.
inline bool scales_cover(const Tensor& t, int64_t m) {
  return !t.shape().empty() && t.get_dim(0) >= m;
}

}  // namespace quarn::ryx::dmtblock::norm
