// Conversions between the kernels' element types and float, in integer steps
// and bit-mask selects so that loops using them vectorise on any instruction
// set (the framework's conversions select between computed floats, which
// keeps the compiler from vectorising them), and whole rows converted with
// the processor's conversion instructions where it has them.
#pragma once

#include <cstdint>

#include "framework/float16.h"

namespace ryx3::kernel_detail {

inline uint32_t select(bool c, uint32_t a, uint32_t b) {
  const uint32_t mask = 0u - uint32_t(c);
  return (a & mask) | (b & ~mask);
}

inline float widen(float v) { return v; }
inline float widen(bfloat16 v) { return infer_ops::fp::from_bits(uint32_t(v.x) << 16); }
inline float widen(float16 v) {
  const uint32_t h = v.x;
  const uint32_t em = h & 0x7FFFu;
  // Normal numbers: rebias the exponent; infinities and NaN (payload kept):
  // move the all-ones exponent to the float's all-ones exponent.
  const uint32_t normal = (em << 13) + 0x38000000u + select(em >= 0x7C00u, 0x38000000u, 0u);
  // Subnormals: the mantissa times 2^-24, exact in float.
  const float sub = float(int32_t(em)) * 0x1.0p-24f;
  const uint32_t magnitude = select(em < 0x0400u, infer_ops::fp::bits(sub), normal);
  return infer_ops::fp::from_bits(((h & 0x8000u) << 16) | magnitude);
}

// Float to half, nearest, ties to even: magnitudes from 65520 up give
// infinity, a NaN gives 0x7E00 with its sign, and with `flush` a zero or
// subnormal result becomes the zero of its sign.
inline uint16_t narrow_half(float f, bool flush) {
  const uint32_t w = infer_ops::fp::bits(f);
  const uint32_t sign = (w >> 16) & 0x8000u;
  const uint32_t a = w & 0x7FFFFFFFu;
  // Normal results: drop 13 mantissa bits with rounding; a carry moves into
  // the exponent, up to infinity.
  const uint32_t normal = (a + 0x0FFFu + ((a >> 13) & 1u) - 0x38000000u) >> 13;
  // Subnormal results: adding 0.5 leaves units of 2^-24 in the low bits,
  // rounded to nearest even by the addition itself.
  const uint32_t sub =
      infer_ops::fp::bits(infer_ops::fp::from_bits(a) + 0.5f) - 0x3F000000u;
  uint32_t h = select(a < 0x38800000u, sub, normal);
  h = select(a >= 0x47800000u, 0x7C00u, h);
  h = select(a > 0x7F800000u, 0x7E00u, h);
  h = select(flush & (h < 0x0400u), 0u, h);
  return uint16_t(h | sign);
}

// Float to bfloat16: halves to even, or away from zero with `away`; a NaN
// gives 0x7FC0.
inline uint16_t narrow_bf16(float f, bool away) {
  const uint32_t w = infer_ops::fp::bits(f);
  const uint32_t r = (w + select(away, 0x8000u, 0x7FFFu + ((w >> 16) & 1u))) >> 16;
  return uint16_t(select((w & 0x7FFFFFFFu) > 0x7F800000u, 0x7FC0u, r));
}

// Whether the processor has AVX2 and the half-precision conversions
// (x86-64-v3), for kernels with a hand-written form for such machines.
bool has_f16c();

// out[j] := in[j] widened to float for j < n, exactly; the conversion
// instruction quiets a signalling NaN.
void widen_half_row(const float16* in, int64_t n, float* out);

// out[j] := narrow_half(in[j], flush) for j < n.
void narrow_half_row(const float* in, int64_t n, float16* out, bool flush);

// The smallest row maximum (as float bits) from which a value below 2^-14 (a
// zero or subnormal half) codes 0 in int8 whether it is flushed or not:
// |t| * 127 / max stays below 0.4961, for the product by 127 / max and the
// quotient alike. The norms' int8 forms leave such values' flush to the row
// (defer_flush) and flush only a row whose maximum comes out below it.
inline constexpr uint32_t kDeferBound = 0x3C800000u;  // 2^-6

}  // namespace ryx3::kernel_detail
