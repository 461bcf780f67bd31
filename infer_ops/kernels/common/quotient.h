// t / d with the division's bits from r = 1 / d, for the int8 code loops of
// the row kernels (RMS and layer norm) and smooth quantisation: the product
// q0 = t * r, corrected by one fused step (e = t - q0 * d, then q0 + e * r),
// two multiply-adds in place of a division. Each helper asks only for what
// its instructions need, so it inlines into callers with either kind of
// target attribute (per-source flags or per-function attributes).
//
// The correctly rounded quotient needs the remainder e exact, that is the
// product q0 * d's last bit (ulp(q0) * ulp(d)) no finer than the smallest
// subnormal; for quotients from 1/4 on (those that can round to a code other
// than 0) that holds for every d >= 2^-101, and the steps then scale with
// the powers of two of t and d. Either quotient lies within one ulp of t / d,
// so two codes can only differ where t / d lies within an ulp of some
// k + 1/2: a check of every divisor mantissa (d from 2^-101 to 2^122, two
// dozen exponents) against every t within 8 ulps of (k + 1/2) d, k = 0..126,
// gave the division's quotient at all of them. Below the floor (a row whose
// largest value is under about 5e-29) the remainder is rounded, and codes
// come out one off the division's (1.5 coded 1): such divisors divide.
#pragma once

#include <immintrin.h>

namespace ryx3::kernel_detail {

// The smallest divisor the reciprocal step serves.
inline constexpr float kReciprocalDivisorFloor = 0x1p-101f;

__attribute__((target("avx512f"), always_inline)) inline __m512 quotient_16(__m512 t, __m512 d,
                                                                            __m512 r) {
  const __m512 q0 = _mm512_mul_ps(t, r);
  const __m512 e = _mm512_fnmadd_ps(q0, d, t);
  return _mm512_fmadd_ps(e, r, q0);
}

__attribute__((target("avx2,fma"), always_inline)) inline __m256 quotient_8(__m256 t, __m256 d,
                                                                            __m256 r) {
  const __m256 q0 = _mm256_mul_ps(t, r);
  const __m256 e = _mm256_fnmadd_ps(q0, d, t);
  return _mm256_fmadd_ps(e, r, q0);
}

}  // namespace ryx3::kernel_detail
