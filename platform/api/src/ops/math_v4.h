// The functions of math.h on 16 float lanes for the device loops of
// x86-64-v4 machines, operation for operation as there (each lane gets the
// bits the scalar function gives: checked over every float input). The
// vectoriser's own forms of them turn the clamps into masked arithmetic that
// costs about a fifth more.
#pragma once

#include "lanes_v4.h"

namespace quarn::ryx::api::ops::v4 {
namespace {

// exp_approx of N vectors at once, step by step across them: each lane gets
// exp_approx's operations in its order, but the N chains of dependent steps
// (the polynomial alone is 14 of them) interleave, where one vector at a
// time left the units waiting on each step's latency. The clamps as
// max/min: they differ from the scalar selects only for NaN, whose lanes
// are replaced by x at the end.
//
// The scalar function applies 2^k in two halves, each multiplication exact
// but the last; one scalef by k rounds once, the same way, and costs one
// operation where the halves' exponent arithmetic cost eight.
template <int N>
RYXAPI_LANES_V4 inline void exp_approx_n(__m512 (&v)[N]) {
  __m512 x[N], k[N], r[N], p[N];
  for (int j = 0; j < N; ++j) {
    x[j] = v[j];
    const __m512 c =
        _mm512_min_ps(_mm512_max_ps(x[j], _mm512_set1_ps(-87.0f)), _mm512_set1_ps(89.0f));
    const __m512 t = _mm512_add_ps(_mm512_mul_ps(c, _mm512_set1_ps(1.44269504f)),
                                   _mm512_set1_ps(12582912.0f));
    k[j] = _mm512_sub_ps(t, _mm512_set1_ps(12582912.0f));
    r[j] = _mm512_sub_ps(c, _mm512_mul_ps(k[j], _mm512_set1_ps(0.693145751953125f)));
    r[j] = _mm512_sub_ps(r[j], _mm512_mul_ps(k[j], _mm512_set1_ps(1.42860682e-6f)));
  }
  for (int j = 0; j < N; ++j) p[j] = _mm512_set1_ps(1.0f / 5040.0f);
  for (const float a : {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f})
    for (int j = 0; j < N; ++j) p[j] = _mm512_add_ps(_mm512_mul_ps(p[j], r[j]), _mm512_set1_ps(a));
  for (int j = 0; j < N; ++j) {
    const __m512 e = _mm512_maskz_mov_ps(
        __mmask16(~_mm512_cmp_ps_mask(x[j], _mm512_set1_ps(-87.0f), _CMP_LT_OQ)),
        _mm512_scalef_ps(p[j], k[j]));
    v[j] = _mm512_mask_mov_ps(e, _mm512_cmp_ps_mask(x[j], x[j], _CMP_UNORD_Q), x[j]);
  }
}

// sigmoid_of (SILU false) or silu_of (SILU true) of N vectors at once, the
// exponentials interleaved as in exp_approx_n; the division's operands as
// in math.h, so that a NaN lane keeps x's NaN as the scalar division does.
template <bool SILU, int N>
RYXAPI_LANES_V4 inline void logistic_n(__m512 (&v)[N]) {
  __m512 e[N];
  for (int j = 0; j < N; ++j) e[j] = _mm512_xor_ps(v[j], _mm512_set1_ps(-0.0f));
  exp_approx_n(e);
  for (int j = 0; j < N; ++j)
    v[j] = _mm512_div_ps(SILU ? v[j] : _mm512_set1_ps(1.0f),
                         _mm512_add_ps(_mm512_set1_ps(1.0f), e[j]));
}

RYXAPI_LANES_V4 inline __m512 exp_approx(__m512 x) {
  __m512 v[1] = {x};
  exp_approx_n(v);
  return v[0];
}
RYXAPI_LANES_V4 inline __m512 sigmoid_of(__m512 x) {
  __m512 v[1] = {x};
  logistic_n<false>(v);
  return v[0];
}
RYXAPI_LANES_V4 inline __m512 silu_of(__m512 x) {
  __m512 v[1] = {x};
  logistic_n<true>(v);
  return v[0];
}

// gated: a NaN s is kept, else s * b.
RYXAPI_LANES_V4 inline __m512 gated(__m512 s, __m512 b) {
  return _mm512_mask_mov_ps(_mm512_mul_ps(s, b), _mm512_cmp_ps_mask(s, s, _CMP_UNORD_Q), s);
}

}  // namespace
}  // namespace quarn::ryx::api::ops::v4
