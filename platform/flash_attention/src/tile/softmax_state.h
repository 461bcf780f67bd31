// The online-softmax state of one query row: the largest score seen so far
// and the sum of the exponentials taken against it. With the row's output
// accumulator (the exponential-weighted sum of value rows, not yet divided)
// it describes the attention of the row over the keys seen so far; two
// states over disjoint key ranges merge into the state over both.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace quarn::ryx::ryfa::detail {

struct SoftmaxRow {
  float max = -std::numeric_limits<float>::infinity();
  float sum = 0.0f;
};

// The value the exponentials of a row are taken against: its maximum, or 0
// while the row has seen no score above -infinity (exp(-inf - 0) is 0, where
// exp(-inf - -inf) would be NaN).
inline float exp_base(float max) {
  return max == -std::numeric_limits<float>::infinity() ? 0.0f : max;
}

// Folds state b with its accumulator ob into a with oa (n values each).
inline void merge(SoftmaxRow& a, float* oa, const SoftmaxRow& b, const float* ob, int64_t n) {
  const float m = std::fmax(a.max, b.max);
  const float base = exp_base(m);
  const float fa = std::exp(a.max - base);
  const float fb = std::exp(b.max - base);
  for (int64_t d = 0; d < n; ++d) oa[d] = oa[d] * fa + ob[d] * fb;
  a.sum = a.sum * fa + b.sum * fb;
  a.max = m;
}

// The factor that turns a row's accumulator into its output, and whether the
// row saw any key at all: a row whose sum is 0 (no key, or every key masked)
// is written as zeros. A NaN sum (a NaN score) keeps the row NaN.
inline bool row_has_keys(const SoftmaxRow& r) { return !(r.sum == 0.0f); }
inline float finish_factor(const SoftmaxRow& r) { return 1.0f / r.sum; }

}  // namespace quarn::ryx::ryfa::detail
