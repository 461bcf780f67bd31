// The shared rule by which host reference paths turn floats into symmetric
// integer codes: x * Q / max rounded to nearest, ties to even, clamped to
// +-L, with NaN, infinities, subnormals and a zero bound all defined.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace quarn::ryx::api {
namespace quant_detail {

// NaN becomes an infinity of its sign; a subnormal becomes +0.
inline float sanitise(float v) {
  if (std::isnan(v)) return std::signbit(v) ? -INFINITY : INFINITY;
  if (v != 0.0f && std::fabs(v) < 0x1.0p-126f) return 0.0f;
  return v;
}

// The code of x against the precomputed scale s = Q / max.
inline int64_t code(float x, float s, float q, int64_t limit) {
  x = sanitise(x);
  if (x == 0.0f) x = 0.0f;  // -0 becomes +0
  if (std::isinf(s)) return x < 0.0f ? -limit : limit;
  const float c = s * x;
  if (std::isnan(c)) return limit;
  if (c != 0.0f && std::fabs(c) < 0x1.0p-126f) return 0;
  if (c > q) return limit;
  if (c < -q) return -limit;
  // Nearest integer, ties to even: llround ties away from zero, so an exact
  // half moves one step back toward zero when that lands on an odd value.
  int64_t e = std::llround(double(c));
  if (std::fabs(std::roundf(c) - c) == 0.5f && (e & 1) != 0) e += e <= 0 ? 1 : -1;
  if (e > limit) e = limit;
  if (e < -limit) e = -limit;
  return e;
}

}  // namespace quant_detail

template <typename T>
static inline T quant_fp32(float x, float max, bool) {
  static_assert(std::is_same_v<T, signed char> || std::is_same_v<T, short>);
  constexpr float q = std::is_same_v<T, signed char> ? 127.0f : 32767.0f;
  const float s = q / quant_detail::sanitise(max);
  return T(quant_detail::code(x, s, q, int64_t(q)));
}

template <typename T, int Q>
static inline T __fp32_to_intx(float x, float max) {
  const float s = float(Q) / quant_detail::sanitise(max);
  return T(quant_detail::code(x, s, float(Q), Q));
}

template <typename Tin, typename Tout>
static inline std::vector<Tout> quant_vector(const Tin* x, int64_t n, float max, bool) {
  static_assert(std::is_same_v<Tin, float> && std::is_same_v<Tout, int>);
  std::vector<Tout> out(static_cast<size_t>(n));  // a negative n throws length_error
  constexpr float q = 1073741824.0f;  // 2^30
  const float s = q / quant_detail::sanitise(max);
  for (int64_t i = 0; i < n; ++i) out[size_t(i)] = Tout(quant_detail::code(x[i], s, q, 1073741823));
  return out;
}

}  // namespace quarn::ryx::api
