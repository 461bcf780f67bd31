// The host reference rules of the RMS operators: the row body, the per-row
// int8 scale and the two int8 codes. Each step is rounded to float as written
// (the build never contracts a product and a sum into one instruction).
#pragma once

#include <cmath>
#include <cstdint>

#include "framework/float16.h"

namespace infer_ops::rms {

// The smallest per-row int8 scale; its bit pattern is 0x0DA24260.
inline constexpr float kScaleFloor = 1e-30f;

inline float widen(float v) { return v; }
inline float widen(float16 v) { return float(v); }
inline float widen(bfloat16 v) { return float(v); }

// Stores a float as T with the framework's conversions (process-wide modes).
template <class T>
T narrow(float v) {
  if constexpr (std::is_same_v<T, bfloat16>) return bfloat16(v, false);
  else return T(v);
}

struct RowStat {
  float ms;    // mean square, without eps
  float rstd;  // 1 / sqrt(eps + ms)
};

// Squares rounded to float and summed in ascending order, divided by n in
// float; eps added in float, the root and its reciprocal taken in double.
template <class T>
RowStat row_stat(const T* x, int64_t n, float eps) {
  float s = 0.0f;
  for (int64_t j = 0; j < n; ++j) {
    const float v = widen(x[j]);
    const float sq = v * v;
    s = s + sq;
  }
  const float ms = s / float(n);
  const float rstd = float(1.0 / std::sqrt(double(eps + ms)));
  return {ms, rstd};
}

// ((v * rstd) * g) + b, each step rounded to float; a zero bias is still added.
inline float norm_value(float v, float rstd, float g, float b) {
  const float p = v * rstd;
  const float q = p * g;
  return q + b;
}

// The row body in float, for the paths that normalise without storing the
// values as T first: out_j = ((v_j * rstd) * g_j) + b_j.
template <class TW>
void norm_row(const float* v, float* out, int64_t n, float eps, const TW* scale,
              const TW* bias) {
  const RowStat st = row_stat(v, n, eps);
  for (int64_t j = 0; j < n; ++j) {
    const float g = scale != nullptr ? widen(scale[j]) : 1.0f;
    const float b = bias != nullptr ? widen(bias[j]) : 0.0f;
    out[j] = norm_value(v[j], st.rstd, g, b);
  }
}

// max(1e-30, max |t_j|); a NaN never replaces the maximum.
template <class V>
float row_absmax(const V* t, int64_t n) {
  float a = kScaleFloor;
  for (int64_t j = 0; j < n; ++j) {
    const float v = std::fabs(widen(t[j]));
    if (v > a) a = v;
  }
  return a;
}

// The int8 code of t from its scaled value q (t * 127 / a or t / (a / 127)):
// the nearest integer, halves away from zero. A NaN quotient has no nearest
// integer: it codes +-127 for an infinite t (whose row scale is then infinite
// too) and 0 for a NaN t. Finite quotients lie within +-127 already; the
// bound only keeps the conversion defined.
inline int8_t code_of(float t, float q) {
  if (std::isnan(q)) {
    if (std::isinf(t)) return t > 0 ? 127 : -127;
    return 0;
  }
  const float r = std::roundf(q);
  if (r >= 127.0f) return 127;
  if (r <= -127.0f) return -127;
  return static_cast<int8_t>(static_cast<int>(r));
}
// The multiplying form: f = 127 / a, one division per row.
inline int8_t code_times(float t, float f) { return code_of(t, t * f); }
// The dividing form: d = a / 127, one division per element.
inline int8_t code_over(float t, float d) { return code_of(t, t / d); }

// How a row of normalised values becomes codes.
enum class Coding {
  kTimes,  // t * (127 / a)
  kOver,   // t / (a / 127)
};

// codes := the int8 codes of the n values t (widened to float); returns the
// row's scale a.
template <Coding C, class V>
float code_row(const V* t, int64_t n, int8_t* codes) {
  const float a = row_absmax(t, n);
  if constexpr (C == Coding::kTimes) {
    const float f = 127.0f / a;
    for (int64_t j = 0; j < n; ++j) codes[j] = code_times(widen(t[j]), f);
  } else {
    const float d = a / 127.0f;
    for (int64_t j = 0; j < n; ++j) codes[j] = code_over(widen(t[j]), d);
  }
  return a;
}

// The fixed bfloat16 store of the (bfloat16, float) paths: half a unit added
// to the pattern and the low half dropped, so halves go away from zero in
// every rounding mode; NaN stays a NaN (0x7FC0).
inline bfloat16 bf16_half_away(float v) {
  return bfloat16(infer_ops::fp::f32_to_bf16(v, true), bfloat16::from_bits());
}

}  // namespace infer_ops::rms
