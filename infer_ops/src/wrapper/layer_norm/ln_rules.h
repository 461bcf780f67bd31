// The host reference rules of the layer-norm operators: the row statistics,
// the normalised value and the int8 code of the fused add form. Each step is
// rounded to float as written (the build never contracts a product and a
// sum into one instruction). Where two NaN operands can meet, the first one
// wins (nan_first.h), so that a row of NaN has the same bits on every path:
// the int8 codes of quant2d depend on a NaN's sign.
#pragma once

#include <cmath>
#include <cstdint>

#include "framework/float16.h"
#include "framework/nan_first.h"
#include "src/wrapper/rms_norm/rms_rules.h"

namespace infer_ops::ln {

using rms::bf16_half_away;
using rms::kScaleFloor;
using rms::narrow;
using rms::widen;

struct RowStat {
  float mean;
  float var;  // without eps, never negative
  float rstd;
};

// One pass in ascending order: the sum of the values and of their squares,
// each square rounded to float. mean = s1 / n and var = s2 / n - mean^2
// (with `reciprocal`, both multiply by the float 1 / n instead). A variance
// that cancellation made negative counts as 0; NaN stays NaN. eps is added
// in float, the root and its reciprocal taken in double.
template <class V>
RowStat row_stat(const V* v, int64_t n, float eps, bool reciprocal = false) {
  float s1 = 0.0f, s2 = 0.0f;
  for (int64_t j = 0; j < n; ++j) {
    const float e = widen(v[j]);
    const float q = e * e;
    s1 = fp::add_nan_first(s1, e);
    s2 = fp::add_nan_first(s2, q);
  }
  const float nf = float(n);
  float mean, var;
  if (reciprocal) {
    const float inv = 1.0f / nf;
    mean = s1 * inv;
    const float sq = mean * mean;
    var = s2 * inv - sq;
  } else {
    mean = s1 / nf;
    const float sq = mean * mean;
    var = s2 / nf - sq;
  }
  if (var < 0.0f) var = 0.0f;
  const float with_eps = var + eps;
  return {mean, var, float(1.0 / std::sqrt(double(with_eps)))};
}

// ((v - mean) * rstd) * g + b, each step rounded to float; v - mean keeps
// the operands' order by itself (a subtraction is never swapped).
inline float norm_value(float v, const RowStat& st, float g, float b) {
  const float d = v - st.mean;
  const float p = fp::mul_nan_first(d, st.rstd);
  const float q = fp::mul_nan_first(p, g);
  return fp::add_nan_first(q, b);
}

// The code of t in a row whose largest magnitude is a: t / (a / 127) rounded
// with halves away from zero, saturated to [-128, 127]; a NaN quotient (a
// NaN t, or an infinite t in a row whose a is infinite) codes -128.
inline int8_t code_over(float t, float d) {
  const float q = t / d;
  if (std::isnan(q)) return -128;
  const float r = std::roundf(q);
  if (r >= 127.0f) return 127;
  if (r <= -128.0f) return -128;
  return static_cast<int8_t>(static_cast<int>(r));
}

// Codes row t of n values into z and returns its scale a = max(1e-30,
// max |t|); a NaN never replaces the maximum.
inline float quantise_row(const float* t, int64_t n, int8_t* z) {
  const float a = rms::row_absmax(t, n);
  const float d = a / 127.0f;
  for (int64_t j = 0; j < n; ++j) z[j] = code_over(t[j], d);
  return a;
}

}  // namespace infer_ops::ln
