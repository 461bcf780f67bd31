// The activations of the GEMM and convolution epilogues in float, written
// without branches so that the row loops vectorise. Accuracy: a few units in
// the last place of float.
#pragma once

#include <cstdint>
#include <cstring>

namespace quarn::ryx::act {

inline float bits_to_f(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

// e^x; 0 below -103, +inf above 88.7, NaN kept.
inline float exp(float x) {
  const float lo = -103.0f, hi = 88.72284f;
  const float xc = x < lo ? lo : (x > hi ? hi : x);
  const float n = __builtin_rintf(xc * 1.44269504088896341f);
  float r = xc - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  // 2^n in two halves, so that n down to -150 still scales into subnormals.
  const int32_t ni = int32_t(n);
  const int32_t h = ni / 2;
  const float s1 = bits_to_f(uint32_t(h + 127) << 23);
  const float s2 = bits_to_f(uint32_t(ni - h + 127) << 23);
  float e = p * s1 * s2;
  e = x > hi ? __builtin_inff() : e;
  return x != x ? x : e;
}

inline float sigmoid(float x) { return 1.0f / (1.0f + exp(-x)); }
inline float silu(float x) { return x * sigmoid(x); }
inline float relu(float x) { return x < 0.0f ? 0.0f : x; }

// tanh: a series near zero, 1 - 2 / (e^2x + 1) elsewhere.
inline float tanh(float x) {
  const float ax = __builtin_fabsf(x);
  const float x2 = x * x;
  float s = 0.021869488536f;  // 62/2835
  s = s * x2 - 0.053968253968f;
  s = s * x2 + 0.133333333333f;
  s = s * x2 - 0.333333333333f;
  const float small = x + x * x2 * s;
  const float big = 1.0f - 2.0f / (exp(2.0f * ax) + 1.0f);
  const float r = ax < 0.25f ? small : __builtin_copysignf(big, x);
  return x != x ? x : r;
}

// erfc(z) for z >= 0, relative error below 1.2e-7.
inline float erfc_pos(float z) {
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
  return t * exp(p - z * z);
}

// x * Phi(x), through erfc so that neither tail cancels.
inline float gelu_erf(float x) {
  const float e = erfc_pos(__builtin_fabsf(x) * 0.70710678118654752f);
  return x * (x >= 0.0f ? 1.0f - 0.5f * e : 0.5f * e);
}

// 0.5 x (1 + tanh(u)) = x * sigmoid(2u), u = sqrt(2/pi) (x + 0.044715 x^3).
inline float gelu_tanh(float x) {
  const float u = 0.79788456080286536f * (x + 0.044715f * x * x * x);
  return x * sigmoid(2.0f * u);
}

}  // namespace quarn::ryx::act
