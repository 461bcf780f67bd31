// The vector operations of the tile kernels, for the instruction set the
// including source is built for: AVX-512 (16 float lanes), AVX2 with FMA
// and F16C (8 lanes) or the x86-64 baseline, SSE2 (4 lanes). Everything here
// lives in the namespace RYFA_ISA names, so each compiled copy keeps its own.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "ryx/half_bits.h"

// RYFA_LEVEL is 0 (baseline), 3 (x86-64-v3) or 4 (x86-64-v4) and RYFA_BF16
// is 1 where bfloat16 dot products may be used: the including source turns
// the matching target on with a pragma, which in C++ does not define the
// compiler's own instruction-set macros.
#if !defined(RYFA_ISA) || !defined(RYFA_LEVEL) || !defined(RYFA_BF16)
#error "RYFA_ISA, RYFA_LEVEL and RYFA_BF16 must describe the instruction set of this copy"
#endif

namespace quarn::ryx::ryfa::RYFA_ISA {

using ::ryx::bf16_to_f32;
using ::ryx::f16_to_f32;
using ::ryx::f32_bits;
using ::ryx::f32_from_bits;
using ::ryx::f32_to_bf16;
using ::ryx::f32_to_f16;

#if RYFA_LEVEL >= 4

using V = __m512;
inline constexpr int W = 16;

inline V vload(const float* p) { return _mm512_loadu_ps(p); }
inline void vstore(float* p, V x) { _mm512_storeu_ps(p, x); }
inline V vset1(float f) { return _mm512_set1_ps(f); }
inline V vzero() { return _mm512_setzero_ps(); }
inline V vadd(V a, V b) { return _mm512_add_ps(a, b); }
inline V vsub(V a, V b) { return _mm512_sub_ps(a, b); }
inline V vmul(V a, V b) { return _mm512_mul_ps(a, b); }
inline V vfma(V a, V b, V c) { return _mm512_fmadd_ps(a, b, c); }
inline V vmax(V a, V b) { return _mm512_max_ps(a, b); }
inline V vabs(V a) { return _mm512_abs_ps(a); }
inline float hmax(V x) { return _mm512_reduce_max_ps(x); }
inline float hsum(V x) { return _mm512_reduce_add_ps(x); }
// (a < b) ? x : y per lane; false for NaN.
inline V vsel_lt(V a, V b, V x, V y) {
  return _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ), x);
}
// Lanes from `count` on become `fill`.
inline V vkeep_first(V x, int count, V fill) {
  const __mmask16 m = count >= W   ? __mmask16(0xFFFF)
                      : count <= 0 ? __mmask16(0)
                                   : __mmask16((1u << count) - 1);
  return _mm512_mask_mov_ps(fill, m, x);
}
// 2^n for integer-valued n in [-126, 127], and the nearest integer of x.
inline V vpow2i(V n) {
  return _mm512_castsi512_ps(
      _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23));
}
inline V vround(V x) {
  return _mm512_roundscale_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

inline V vload_f16(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
inline V vload_bf16(const uint16_t* p) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(
      _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), 16));
}
inline V vload_i8(const int8_t* p) {
  return _mm512_cvtepi32_ps(
      _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Stores the transpose of a W x W block of 32-bit elements whose row i is
// load(i).
template <class Load>
inline void transpose_block(Load&& load, float* dst, int64_t ld) {
  __m512 r[16], t[16];
  for (int i = 0; i < 16; ++i) r[i] = load(i);
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 16; i += 4) {
    r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
    t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xDD);
    t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
    t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xDD);
  }
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
    r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xDD);
  }
  for (int i = 0; i < 16; ++i) _mm512_storeu_ps(dst + i * ld, r[i]);
}

// Lane i of sum_lanes(a): the sum of the lanes of a[i], for W vectors (the
// dot products of W keys, each left as a vector of partial sums). It is
// taken in two parts, so that a caller holding four keys' vectors at a time
// can fold them at once: sum_lanes4 folds four vectors into one of their
// partial sums (pairs of vectors, then pairs of pairs, each step halving
// the partial sums per dot product), sum_lanes_join the W / 4 results of
// consecutive fours into the sums (gathering 128-bit lanes).
inline V sum_lanes4(const V* a) {
  V b[2];
  for (int k = 0; k < 2; ++k)
    b[k] = _mm512_add_ps(_mm512_unpacklo_ps(a[2 * k], a[2 * k + 1]),
                         _mm512_unpackhi_ps(a[2 * k], a[2 * k + 1]));
  const __m512d x = _mm512_castps_pd(b[0]), y = _mm512_castps_pd(b[1]);
  return _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(x, y)),
                       _mm512_castpd_ps(_mm512_unpackhi_pd(x, y)));
}
inline V sum_lanes_join(const V* c) {
  const V e0 = _mm512_add_ps(_mm512_shuffle_f32x4(c[0], c[1], 0x88),
                             _mm512_shuffle_f32x4(c[0], c[1], 0xDD));
  const V e1 = _mm512_add_ps(_mm512_shuffle_f32x4(c[2], c[3], 0x88),
                             _mm512_shuffle_f32x4(c[2], c[3], 0xDD));
  return _mm512_add_ps(_mm512_shuffle_f32x4(e0, e1, 0x88), _mm512_shuffle_f32x4(e0, e1, 0xDD));
}

#elif RYFA_LEVEL >= 3

using V = __m256;
inline constexpr int W = 8;

inline V vload(const float* p) { return _mm256_loadu_ps(p); }
inline void vstore(float* p, V x) { _mm256_storeu_ps(p, x); }
inline V vset1(float f) { return _mm256_set1_ps(f); }
inline V vzero() { return _mm256_setzero_ps(); }
inline V vadd(V a, V b) { return _mm256_add_ps(a, b); }
inline V vsub(V a, V b) { return _mm256_sub_ps(a, b); }
inline V vmul(V a, V b) { return _mm256_mul_ps(a, b); }
inline V vfma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
inline V vmax(V a, V b) { return _mm256_max_ps(a, b); }
inline V vabs(V a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
inline float hmax(V x) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}
inline float hsum(V x) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}
inline V vsel_lt(V a, V b, V x, V y) {
  return _mm256_blendv_ps(y, x, _mm256_cmp_ps(a, b, _CMP_LT_OQ));
}
inline V vkeep_first(V x, int count, V fill) {
  const V lane = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  return vsel_lt(lane, _mm256_set1_ps(float(count)), x, fill);
}
inline V vpow2i(V n) {
  return _mm256_castsi256_ps(
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
}
inline V vround(V x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }

inline V vload_f16(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline V vload_bf16(const uint16_t* p) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(
      _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 16));
}
inline V vload_i8(const int8_t* p) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

template <class Load>
inline void transpose_block(Load&& load, float* dst, int64_t ld) {
  __m256 r[8], t[8];
  for (int i = 0; i < 8; ++i) r[i] = load(i);
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    r[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
    r[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
    r[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
    r[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
  }
  for (int i = 0; i < 4; ++i) {
    t[i] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x20);
    t[i + 4] = _mm256_permute2f128_ps(r[i], r[i + 4], 0x31);
  }
  for (int i = 0; i < 8; ++i) _mm256_storeu_ps(dst + i * ld, t[i]);
}

inline V sum_lanes4(const V* a) {
  V b[2];
  for (int k = 0; k < 2; ++k)
    b[k] = _mm256_add_ps(_mm256_unpacklo_ps(a[2 * k], a[2 * k + 1]),
                         _mm256_unpackhi_ps(a[2 * k], a[2 * k + 1]));
  const __m256d x = _mm256_castps_pd(b[0]), y = _mm256_castps_pd(b[1]);
  return _mm256_add_ps(_mm256_castpd_ps(_mm256_unpacklo_pd(x, y)),
                       _mm256_castpd_ps(_mm256_unpackhi_pd(x, y)));
}
inline V sum_lanes_join(const V* c) {
  return _mm256_add_ps(_mm256_permute2f128_ps(c[0], c[1], 0x20),
                       _mm256_permute2f128_ps(c[0], c[1], 0x31));
}

#else

using V = __m128;
inline constexpr int W = 4;

inline V vload(const float* p) { return _mm_loadu_ps(p); }
inline void vstore(float* p, V x) { _mm_storeu_ps(p, x); }
inline V vset1(float f) { return _mm_set1_ps(f); }
inline V vzero() { return _mm_setzero_ps(); }
inline V vadd(V a, V b) { return _mm_add_ps(a, b); }
inline V vsub(V a, V b) { return _mm_sub_ps(a, b); }
inline V vmul(V a, V b) { return _mm_mul_ps(a, b); }
// No fused form on the baseline: a product, rounded, then a sum.
inline V vfma(V a, V b, V c) { return _mm_add_ps(_mm_mul_ps(a, b), c); }
inline V vmax(V a, V b) { return _mm_max_ps(a, b); }
inline V vabs(V a) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), a); }
inline float hmax(V x) {
  x = _mm_max_ps(x, _mm_movehl_ps(x, x));
  x = _mm_max_ss(x, _mm_shuffle_ps(x, x, 1));
  return _mm_cvtss_f32(x);
}
inline float hsum(V x) {
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_shuffle_ps(x, x, 1));
  return _mm_cvtss_f32(x);
}
inline V vsel_lt(V a, V b, V x, V y) {
  const V m = _mm_cmplt_ps(a, b);
  return _mm_or_ps(_mm_and_ps(m, x), _mm_andnot_ps(m, y));
}
inline V vkeep_first(V x, int count, V fill) {
  return vsel_lt(_mm_setr_ps(0, 1, 2, 3), _mm_set1_ps(float(count)), x, fill);
}
inline V vpow2i(V n) {
  return _mm_castsi128_ps(
      _mm_slli_epi32(_mm_add_epi32(_mm_cvtps_epi32(n), _mm_set1_epi32(127)), 23));
}
// The conversion rounds to nearest even under the default rounding mode.
inline V vround(V x) { return _mm_cvtepi32_ps(_mm_cvtps_epi32(x)); }

inline V vload_f16(const uint16_t* p) {
  return _mm_setr_ps(f16_to_f32(p[0]), f16_to_f32(p[1]), f16_to_f32(p[2]), f16_to_f32(p[3]));
}
inline V vload_bf16(const uint16_t* p) {
  return _mm_castsi128_ps(_mm_unpacklo_epi16(_mm_setzero_si128(),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline V vload_i8(const int8_t* p) { return _mm_setr_ps(p[0], p[1], p[2], p[3]); }

template <class Load>
inline void transpose_block(Load&& load, float* dst, int64_t ld) {
  __m128 r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(dst, r0);
  _mm_storeu_ps(dst + ld, r1);
  _mm_storeu_ps(dst + 2 * ld, r2);
  _mm_storeu_ps(dst + 3 * ld, r3);
}

// Four vectors are a whole set: the join has nothing left to gather.
inline V sum_lanes4(const V* a) {
  const V b0 = _mm_add_ps(_mm_unpacklo_ps(a[0], a[1]), _mm_unpackhi_ps(a[0], a[1]));
  const V b1 = _mm_add_ps(_mm_unpacklo_ps(a[2], a[3]), _mm_unpackhi_ps(a[2], a[3]));
  return _mm_add_ps(_mm_movelh_ps(b0, b1), _mm_movehl_ps(b1, b0));
}
inline V sum_lanes_join(const V* c) { return c[0]; }

#endif

inline V sum_lanes(const V* a) {
  V c[W / 4];
  for (int k = 0; k < W / 4; ++k) c[k] = sum_lanes4(a + 4 * k);
  return sum_lanes_join(c);
}

// exp(x) for lanes x <= 0 (the exponentials of softmax, taken against the
// maximum), within about 2 ulp: 2^n * p(r), with x = n ln2 + r, |r| <= ln2 / 2.
// Results below the smallest normal float are 0 (also for -infinity); NaN
// stays NaN.
inline V vexp_nonpositive(V x) {
  const V lo = vset1(-87.33654f);
  // x < lo is false for NaN, which so flows through the arithmetic.
  const V t = vsel_lt(x, lo, lo, x);
  const V n = vround(vmul(t, vset1(1.44269504088896341f)));
  V r = vfma(n, vset1(-0.693359375f), t);
  r = vfma(n, vset1(2.12194440e-4f), r);
  V p = vset1(1.9875691500e-4f);
  p = vfma(p, r, vset1(1.3981999507e-3f));
  p = vfma(p, r, vset1(8.3334519073e-3f));
  p = vfma(p, r, vset1(4.1665795894e-2f));
  p = vfma(p, r, vset1(1.6666665459e-1f));
  p = vfma(p, r, vset1(5.0000001201e-1f));
  p = vfma(vmul(p, r), r, vadd(r, vset1(1.0f)));
  return vsel_lt(x, lo, vzero(), vmul(p, vpow2i(n)));
}

}  // namespace quarn::ryx::ryfa::RYFA_ISA
