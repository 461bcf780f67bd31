// Bit conversions of the 2-byte float types for the platform libraries'
// kernels, written without branches so that loops using them vectorise.
// Every function has internal linkage: the kernels are compiled once per
// instruction set, and each copy must keep its own instances.
#pragma once

#include <stdint.h>

namespace ryx {
namespace {

inline uint32_t f32_bits(float f) { return __builtin_bit_cast(uint32_t, f); }
inline float f32_from_bits(uint32_t w) { return __builtin_bit_cast(float, w); }

// Half to float, exact (subnormals, infinities and NaN payloads kept).
inline float f16_to_f32(uint16_t h) {
  const uint32_t w = uint32_t(h) << 16;
  const uint32_t sign = w & 0x80000000u;
  const uint32_t two_w = w + w;
  const float normal = f32_from_bits((two_w >> 4) + 0x70000000u) * 0x1.0p-112f;
  const float denormal = f32_from_bits((two_w >> 17) | 0x3F000000u) - 0.5f;
  const uint32_t small = 0u - uint32_t(two_w < 0x08000000u);  // all ones for subnormals and zeros
  return f32_from_bits(sign | (f32_bits(denormal) & small) | (f32_bits(normal) & ~small));
}

// Float to half, round to nearest even, subnormals kept; NaN gives 0x7E00
// with the sign kept, overflow gives infinity. The addition in the middle does
// the rounding in single precision.
inline uint16_t f32_to_f16(float f) {
  const uint32_t w = f32_bits(f);
  float base = (f32_from_bits(w & 0x7FFFFFFFu) * 0x1.0p+112f) * 0x1.0p-110f;
  const uint32_t shl1_w = w + w;
  const uint32_t sign = w & 0x80000000u;
  uint32_t bias = shl1_w & 0xFF000000u;
  bias = bias > 0x71000000u ? bias : 0x71000000u;
  base = f32_from_bits((bias >> 1) + 0x07800000u) + base;
  const uint32_t p = f32_bits(base);
  const uint32_t magnitude = ((p >> 13) & 0x00007C00u) + (p & 0x00000FFFu);
  const uint32_t nan = 0u - uint32_t(shl1_w > 0xFF000000u);
  return uint16_t((sign >> 16) | (0x7E00u & nan) | (magnitude & ~nan));
}

inline float bf16_to_f32(uint16_t b) { return f32_from_bits(uint32_t(b) << 16); }

// Float to bfloat16, round to nearest even; every NaN gives 0x7FC0.
inline uint16_t f32_to_bf16(float f) {
  const uint32_t w = f32_bits(f);
  const uint32_t rounded = (w + 0x7FFFu + ((w >> 16) & 1u)) >> 16;
  const uint32_t nan = 0u - uint32_t((w & 0x7FFFFFFFu) > 0x7F800000u);
  return uint16_t((0x7FC0u & nan) | (rounded & ~nan));
}

}  // namespace
}  // namespace ryx
