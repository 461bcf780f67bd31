// Float arithmetic whose NaN does not depend on operand order.
//
// When an operand of an x86 float operation is NaN, the result is the NaN in
// the first operand position, quieted. A compiler may swap the operands of a
// commutative operation, so where two paths must give the same NaN bits (a
// host reference and a device kernel) the choice is spelled out: the first
// NaN operand wins, quieted; a NaN made from numbers (0 * inf, inf - inf) is
// the processor's default NaN on every path.
#pragma once

#include <cstdint>

#include "float16.h"

namespace infer_ops::fp {

inline bool is_nan(float v) { return (bits(v) & 0x7FFFFFFFu) > 0x7F800000u; }
inline float quiet(float v) { return from_bits(bits(v) | 0x00400000u); }

inline float mul_nan_first(float a, float b) {
  if (is_nan(a)) return quiet(a);
  if (is_nan(b)) return quiet(b);
  return a * b;
}
inline float add_nan_first(float a, float b) {
  if (is_nan(a)) return quiet(a);
  if (is_nan(b)) return quiet(b);
  return a + b;
}
// A NaN subtrahend keeps its sign: the processor does not negate it.
inline float sub_nan_first(float a, float b) {
  if (is_nan(a)) return quiet(a);
  if (is_nan(b)) return quiet(b);
  return a - b;
}

}  // namespace infer_ops::fp
