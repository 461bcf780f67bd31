// The functions of math.h on 16 float lanes for the device loops of
// x86-64-v4 machines, operation for operation as there (each lane gets the
// bits the scalar function gives: checked over every float input). The
// vectoriser's own forms of them turn the clamps into masked arithmetic that
// costs about a fifth more.
#pragma once

#include "lanes_v4.h"

namespace quarn::ryx::api::ops::v4 {
namespace {

// exp_approx. The clamps as max/min: they differ from the scalar selects
// only for NaN, whose lanes are replaced by x at the end.
RYXAPI_LANES_V4 inline __m512 exp_approx(__m512 x) {
  __m512 c = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
  c = _mm512_min_ps(c, _mm512_set1_ps(89.0f));
  const __m512 t =
      _mm512_add_ps(_mm512_mul_ps(c, _mm512_set1_ps(1.44269504f)), _mm512_set1_ps(12582912.0f));
  const __m512 k = _mm512_sub_ps(t, _mm512_set1_ps(12582912.0f));
  __m512 r = _mm512_sub_ps(c, _mm512_mul_ps(k, _mm512_set1_ps(0.693145751953125f)));
  r = _mm512_sub_ps(r, _mm512_mul_ps(k, _mm512_set1_ps(1.42860682e-6f)));
  __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.0f / 720.0f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.0f / 120.0f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.0f / 24.0f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.0f / 6.0f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(0.5f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.0f));
  p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(1.0f));
  const __m512i ki = _mm512_sub_epi32(_mm512_castps_si512(t), _mm512_set1_epi32(0x4B400000));
  const __m512i k1 = _mm512_srai_epi32(ki, 1), k2 = _mm512_sub_epi32(ki, k1);
  const __m512 s1 =
      _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(k1, _mm512_set1_epi32(127)), 23));
  const __m512 s2 =
      _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_add_epi32(k2, _mm512_set1_epi32(127)), 23));
  const __m512 e = _mm512_maskz_mov_ps(
      __mmask16(~_mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.0f), _CMP_LT_OQ)),
      _mm512_mul_ps(_mm512_mul_ps(p, s1), s2));
  return _mm512_mask_mov_ps(e, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x);
}

// sigmoid_of and silu_of: the division's operands as there, so that a NaN
// lane keeps x's NaN as the scalar division does.
RYXAPI_LANES_V4 inline __m512 sigmoid_of(__m512 x) {
  const __m512 e = exp_approx(_mm512_xor_ps(x, _mm512_set1_ps(-0.0f)));
  return _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}
RYXAPI_LANES_V4 inline __m512 silu_of(__m512 x) {
  const __m512 e = exp_approx(_mm512_xor_ps(x, _mm512_set1_ps(-0.0f)));
  return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}

// gated: a NaN s is kept, else s * b.
RYXAPI_LANES_V4 inline __m512 gated(__m512 s, __m512 b) {
  return _mm512_mask_mov_ps(_mm512_mul_ps(s, b), _mm512_cmp_ps_mask(s, s, _CMP_UNORD_Q), s);
}

}  // namespace
}  // namespace quarn::ryx::api::ops::v4
