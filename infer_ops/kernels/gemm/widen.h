// Exact widening of the kernels' element types to float, in integer steps
// and bit-mask selects so that loops using it vectorise on any instruction
// set (the framework's conversions select between computed floats, which
// keeps the compiler from vectorising them).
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

}  // namespace ryx3::kernel_detail
