// The host reference of one SwiGLU output, shared by the three host paths.
#pragma once

#include <cmath>
#include <cstdint>

#include "framework/float16.h"

namespace infer_ops::act_ref {

// x * y; when an operand is NaN the result is the first NaN operand, quieted.
// The hardware picks a NaN by operand position, which the compiler may swap,
// so the choice is made explicit to keep every path's NaN the same.
inline float mul_nan_first(float x, float y) {
  if (x != x) return fp::from_bits(fp::bits(x) | 0x00400000u);
  if (y != y) return fp::from_bits(fp::bits(y) | 0x00400000u);
  return x * y;
}

// silu(a) * b: the sigmoid in double from -a formed in float, rounded to
// float, then (sg * a) * b in float.
inline float silu_mul(float a, float b) {
  const float na = -a;
  const float sg = float(1.0 / (std::exp(double(na)) + 1.0));
  return mul_nan_first(mul_nan_first(sg, a), b);
}

// Rows of n values (n even) in `in` give rows of n/2 results in `out`: silu
// of each value of a row's first half times its partner in the second half.
inline void silu_mul_halves(const float* in, int64_t rows, int64_t n, float* out) {
  const int64_t h = n / 2;
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t j = 0; j < h; ++j) out[r * h + j] = silu_mul(in[r * n + j], in[r * n + h + j]);
}

}  // namespace infer_ops::act_ref
