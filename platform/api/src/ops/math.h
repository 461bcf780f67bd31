// The transcendental functions of the activations, in plain float arithmetic
// without branches: the compiler vectorises them in the device loops, and the
// host path, calling the same functions one element at a time, gets the same
// bits (the build turns off contraction into fused multiply-adds). Library
// functions such as expf give no such guarantee across vector widths.
#pragma once

#include <bit>
#include <cstdint>

namespace quarn::ryx::api::ops {

// e^x within 2 ulp over the float range: x = k ln2 + r with |r| <= ln2 / 2,
// e^r by its Taylor polynomial, 2^k applied in two halves so that results up
// to the overflow come out right. Results below the smallest normal float
// (x < -87) are 0: a subnormal would cost every later operation on it a
// slow microcode assist. NaN stays NaN; +-infinity give infinity and 0.
inline float exp_approx(float x) {
  // A NaN stays NaN through the clamps and the arithmetic; its lanes are
  // replaced by x at the end.
  float c = x < -87.0f ? -87.0f : x;
  c = c > 89.0f ? 89.0f : c;
  // Nearest integer to c / ln2, ties to even: adding 1.5 * 2^23 leaves it in
  // the low bits of the sum.
  const float t = c * 1.44269504f + 12582912.0f;
  const float k = t - 12582912.0f;
  // ln2 in two parts, the first with few enough bits that k * it is exact.
  float r = c - k * 0.693145751953125f;
  r = r - k * 1.42860682e-6f;
  float p = 1.0f / 5040.0f;
  p = p * r + 1.0f / 720.0f;
  p = p * r + 1.0f / 120.0f;
  p = p * r + 1.0f / 24.0f;
  p = p * r + 1.0f / 6.0f;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  // k as an integer straight from the low bits of t (|k| <= 128), with no
  // float-to-integer conversion, which a NaN would make undefined.
  const uint32_t ki = std::bit_cast<uint32_t>(t) - 0x4B400000u;
  const uint32_t k1 = uint32_t(int32_t(ki) >> 1), k2 = ki - k1;
  const float s1 = std::bit_cast<float>((k1 + 127u) << 23);
  const float s2 = std::bit_cast<float>((k2 + 127u) << 23);
  const float e = x < -87.0f ? 0.0f : (p * s1) * s2;
  return x != x ? x : e;
}

// erfc(|x|) with a relative error of a few ulp (the rational-exponential
// approximation of Numerical Recipes' erfcc, accurate to 1.2e-7 in exact
// arithmetic), so that 1 + erf of a large negative argument keeps its
// digits.
inline float erfc_abs(float x) {
  const float z = x < 0.0f ? -x : x;
  const float t = 1.0f / (1.0f + 0.5f * z);
  float p = 0.17087277f;
  p = p * t - 0.82215223f;
  p = p * t + 1.48851587f;
  p = p * t - 1.13520398f;
  p = p * t + 0.27886807f;
  p = p * t - 0.18628806f;
  p = p * t + 0.09678418f;
  p = p * t + 0.37409196f;
  p = p * t + 1.00002368f;
  p = p * t - 1.26551223f;
  return t * exp_approx(p - z * z);
}

inline float sigmoid_of(float x) { return 1.0f / (1.0f + exp_approx(-x)); }

// a / (1 + e^-a), the SiLU of the system's gated activations.
inline float silu_of(float x) { return x / (1.0f + exp_approx(-x)); }

// s * b for a gated activation s and its other half b. A product of two NaNs
// is either one as the compiler orders the operands, which the host's loop
// and the device's vector loop need not do alike: a NaN s is kept.
inline float gated(float s, float b) { return s != s ? s : s * b; }

// x / 2 * (1 + erf(x / sqrt 2)); for negative x, 1 + erf is erfc of the
// magnitude, computed directly rather than as a difference near 0.
inline float gelu_of(float x) {
  const float e = erfc_abs(x * 0.70710678f);
  const float one_plus_erf = x < 0.0f ? e : 2.0f - e;
  return 0.5f * x * one_plus_erf;
}

}  // namespace quarn::ryx::api::ops
