// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "kernels/act/silu_mul.h"

#include <immintrin.h>

#include "ryx/cpu_level.h"

namespace ryx3::act {
namespace {

template <class T>
struct SigmoidTable {
  float v[65536];
  SigmoidTable() {
    for (uint32_t h = 0; h < 65536; ++h) v[h] = sigmoid_exact(float(T(uint16_t(h), T::from_bits())));
  }
};

}  // namespace

// Built by the first kernel that needs it; the other invocations of that
// launch wait for the one build, which depends on nothing they do.
template <class T>
const float* sigmoid_table() {
  static const SigmoidTable<T> table;
  return table.v;
}

template const float* sigmoid_table<float16>();
template const float* sigmoid_table<bfloat16>();

bool avx512_available() { return ::ryx::cpu::runs_v4(); }

RYX_TARGET_BEGIN("avx512f,avx512dq,avx512vl,avx512bw")
namespace {

// 2^(j/16), j < 16, each the double nearest to it.
alignas(64) constexpr double kExp2Sixteenths[16] = {
    0x1.0000000000000p+0, 0x1.0b5586cf9890fp+0, 0x1.172b83c7d517bp+0, 0x1.2387a6e756238p+0,
    0x1.306fe0a31b715p+0, 0x1.3dea64c123422p+0, 0x1.4bfdad5362a27p+0, 0x1.5ab07dd485429p+0,
    0x1.6a09e667f3bcdp+0, 0x1.7a11473eb0187p+0, 0x1.8ace5422aa0dbp+0, 0x1.9c49182a3f090p+0,
    0x1.ae89f995ad3adp+0, 0x1.c199bdd85529cp+0, 0x1.d5818dcfba487p+0, 0x1.ea4afa2a490dap+0};

// exp(-v) for |v| <= 80, relative error below 2^-42: -v = (k + f) ln2 / 16
// with k an integer and |f| <= 1/2, so exp(-v) = 2^(k / 16) e^r with
// |r| <= ln2 / 32; 2^(k mod 16 / 16) from the table (two registers), the
// power of two by scalef, e^r by its Taylor polynomial of degree 5
// (truncation below 2^-42.5 at that |r|). The reduction is one fused step,
// rounded once; the rounding of ln2/16 costs |k| 2^-58 < 2^-47.
inline __m512d exp_neg(__m512d v, __m512d tab_lo, __m512d tab_hi) {
  const __m512d shift = _mm512_set1_pd(0x1.8p52);  // leaves k in the low bits of t
  const __m512d t = _mm512_fnmadd_pd(v, _mm512_set1_pd(0x1.71547652b82fep+4), shift);
  const __m512d k = _mm512_sub_pd(t, shift);
  const __m512d w = _mm512_fmadd_pd(k, _mm512_set1_pd(0x1.62e42fefa39efp-5), v);  // w = -r
  __m512d p = _mm512_set1_pd(-1.0 / 120);
  p = _mm512_fmadd_pd(p, w, _mm512_set1_pd(1.0 / 24));
  p = _mm512_fmadd_pd(p, w, _mm512_set1_pd(-1.0 / 6));
  p = _mm512_fmadd_pd(p, w, _mm512_set1_pd(0.5));
  p = _mm512_fmadd_pd(p, w, _mm512_set1_pd(-1.0));
  p = _mm512_fmadd_pd(p, w, _mm512_set1_pd(1.0));
  // The table index is k's low four bits; scalef takes floor(k / 16).
  const __m512d frac = _mm512_permutex2var_pd(tab_lo, _mm512_castpd_si512(t), tab_hi);
  return _mm512_scalef_pd(_mm512_mul_pd(p, frac), _mm512_mul_pd(k, _mm512_set1_pd(0.0625)));
}

}  // namespace

// The sigmoid q = 1 / (exp(-a) + 1) in double differs from the host's by
// less than 2^-41.9 of q (the host's exp, sum and quotient add at most
// 2^-50), which is under 2^12 units of q's last place; a lane is redone
// with the scalar form when q lies within 2^15 units of the midpoint of two
// floats, or when |a| > 80 or a is NaN (those lanes compute garbage here).
void silu_mul_f32_avx512(const float* a, const float* b, float* out, int64_t n, bool stream) {
  const __m512d tab_lo = _mm512_load_pd(kExp2Sixteenths);
  const __m512d tab_hi = _mm512_load_pd(kExp2Sixteenths + 8);
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512 limit = _mm512_set1_ps(80.0f);
  // The low 32 bits of the 16 quotients, in input order.
  const __m512i low_words =
      _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i midpoint = _mm512_set1_epi32(int(0x80000000u));
  const __m512i band = _mm512_set1_epi32(1 << 18);  // 2^15 units of q, shifted left by 3
  // 16 outputs from i, of which the lanes in `live`.
  const auto vector = [&](int64_t i, __mmask16 live, bool whole) {
    const __m512 va = whole ? _mm512_loadu_ps(a + i) : _mm512_maskz_loadu_ps(live, a + i);
    const __m512 vb = whole ? _mm512_loadu_ps(b + i) : _mm512_maskz_loadu_ps(live, b + i);
    const __mmask16 extreme = _mm512_cmp_ps_mask(_mm512_abs_ps(va), limit, _CMP_NLE_UQ);
    const __m512d v0 = _mm512_cvtps_pd(_mm512_castps512_ps256(va));
    const __m512d v1 =
        _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(va), 1)));
    const __m512d q0 = _mm512_div_pd(one, _mm512_add_pd(exp_neg(v0, tab_lo, tab_hi), one));
    const __m512d q1 = _mm512_div_pd(one, _mm512_add_pd(exp_neg(v1, tab_lo, tab_hi), one));
    // The 29 bits below float precision, moved to the top of a word: the
    // midpoint is 2^31 there, and the distance from it its absolute value.
    const __m512i low = _mm512_permutex2var_epi32(_mm512_castpd_si512(q0), low_words,
                                                  _mm512_castpd_si512(q1));
    const __m512i off = _mm512_xor_si512(_mm512_slli_epi32(low, 3), midpoint);
    const __mmask16 redo =
        live & (extreme | _mm512_cmplt_epu32_mask(_mm512_abs_epi32(off), band));
    const __m512 sg = _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(q0)),
                                         _mm512_cvtpd_ps(q1), 1);
    __m512 o = _mm512_mul_ps(_mm512_mul_ps(sg, va), vb);
    // Fixed in the register, so that a streamed line is written once.
    if (redo) {
      alignas(64) float lanes[16];
      _mm512_store_ps(lanes, o);
      for (int l = 0; l < 16; ++l)
        if (redo >> l & 1) lanes[l] = swiglu_exact(a[i + l], b[i + l]);
      o = _mm512_load_ps(lanes);
    }
    if (!whole) _mm512_mask_storeu_ps(out + i, live, o);
    else if (stream) _mm512_stream_ps(out + i, o);
    else _mm512_storeu_ps(out + i, o);
  };
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) vector(i, __mmask16(0xFFFF), true);
  if (i < n) vector(i, __mmask16((1u << (n - i)) - 1), false);
}

RYX_TARGET_END

RYX_TARGET_BEGIN("avx512f,avx512dq,avx512vl,avx512bw,f16c")
namespace {

inline __m512 widen16(__m256i h, float16*) { return _mm512_cvtph_ps(h); }
inline __m512 widen16(__m256i h, bfloat16*) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}
// 32 outputs. float16: the conversion rounds to nearest even; NaN becomes
// 0x7E00 with its sign and, unless kept (flush 0), a zero or subnormal
// result its signed zero. The fix-ups go by lane masks over the whole line,
// half the instructions of compares and blends on each 32-byte half; one
// core ran 2-4% faster.
inline __m512i narrow32(__m512 v0, __m512 v1, __mmask32 flush, float16*) {
  const __m512i exp_mask = _mm512_set1_epi16(0x7C00);
  const __m512i h = _mm512_inserti64x4(
      _mm512_castsi256_si512(_mm512_cvtps_ph(v0, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)),
      _mm512_cvtps_ph(v1, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), 1);
  const __mmask32 nan =
      _mm512_cmpgt_epu16_mask(_mm512_and_si512(h, _mm512_set1_epi16(0x7FFF)), exp_mask);
  const __mmask32 tiny = _mm512_testn_epi16_mask(h, exp_mask) & flush;
  const __m512i sign = _mm512_and_si512(h, _mm512_set1_epi16(short(0x8000)));
  const __m512i r = _mm512_mask_mov_epi16(h, tiny, sign);
  return _mm512_mask_mov_epi16(r, nan, _mm512_or_si512(sign, _mm512_set1_epi16(0x7E00)));
}
// bfloat16: half away from zero; every NaN becomes 0x7FC0.
inline __m256i narrow16(__m512 v) {
  const __m512i w = _mm512_castps_si512(v);
  const __mmask16 nan = _mm512_cmpgt_epi32_mask(
      _mm512_and_si512(w, _mm512_set1_epi32(0x7FFFFFFF)), _mm512_set1_epi32(0x7F800000));
  const __m512i r = _mm512_mask_mov_epi32(
      _mm512_srli_epi32(_mm512_add_epi32(w, _mm512_set1_epi32(0x8000)), 16), nan,
      _mm512_set1_epi32(0x7FC0));
  return _mm512_cvtepi32_epi16(r);
}
inline __m512i narrow32(__m512 v0, __m512 v1, __mmask32, bfloat16*) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(narrow16(v0)), narrow16(v1), 1);
}

inline uint16_t narrow1(float v, uint32_t flush, float16*) { return f32_to_f16(v, flush); }
inline uint16_t narrow1(float v, uint32_t, bfloat16*) {
  return uint16_t(infer_ops::fp::f32_to_bf16(v, true));
}

// table[p[0..16)]: scalar loads beat the gather instruction on the
// processors we measured.
inline __m512 lookup16(const uint16_t* p, const float* table) {
  const __m256 lo = _mm256_setr_ps(table[p[0]], table[p[1]], table[p[2]], table[p[3]],
                                   table[p[4]], table[p[5]], table[p[6]], table[p[7]]);
  const __m256 hi = _mm256_setr_ps(table[p[8]], table[p[9]], table[p[10]], table[p[11]],
                                   table[p[12]], table[p[13]], table[p[14]], table[p[15]]);
  return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}

// mul_nan_first of 16 lanes: the product, else the first NaN operand, quieted.
inline __m512 mul_nan_first16(__m512 x, __m512 y) {
  const __m512i quiet = _mm512_set1_epi32(0x00400000);
  __m512 p = _mm512_mul_ps(x, y);
  p = _mm512_mask_mov_ps(p, _mm512_cmp_ps_mask(y, y, _CMP_UNORD_Q),
                         _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(y), quiet)));
  return _mm512_mask_mov_ps(p, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q),
                            _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(x), quiet)));
}

// One output as the portable form makes it. A first operand that is not
// finite takes the scalar form with its sigmoid from the table, which holds
// the scalar form's sigmoid of every pattern, so no exponential is evaluated.
template <class T>
inline uint16_t silu_mul_one(T x, T y, const float* table, uint32_t flush) {
  const float v = non_finite(x) ? mul_nan_first(mul_nan_first(table[x.x], widen1(x)), widen1(y))
                                : (table[x.x] * widen1(x)) * widen1(y);
  return narrow1(v, flush, static_cast<T*>(nullptr));
}

// The 2-byte types, 32 outputs (a line) per step: the sigmoids gathered from
// the table, the products in float in the order of the other forms. Lanes
// whose first operand is not finite (in a line that has one) take the
// scalar form's products in the register, with the table's sigmoid (the
// scalar form's own): fixed lane by lane, they made one core about four
// times slower on opcheck's data, which has one such lane in 16.
template <class T>
void silu_mul_2byte_avx512(const T* a, const T* b, T* out, int64_t n, bool keep_subnormal,
                           const float* table, bool stream) {
  T* const tag = nullptr;
  const uint16_t exp_bits = std::is_same_v<T, float16> ? 0x7C00 : 0x7F80;
  const __m512i em = _mm512_set1_epi16(short(exp_bits));
  const __mmask32 flush = keep_subnormal ? 0u : ~0u;
  const uint32_t flush_bits = keep_subnormal ? 0u : ~0u;
  const uint16_t* ha_ = &a->x;
  const uint16_t* hb_ = &b->x;
  uint16_t* ho = &out->x;
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    // The table lookups keep the core busy for long enough that the
    // processor's own fetching falls behind on the two input rows; asking
    // for both 16 lines ahead keeps them in flight (prefetches past the end
    // of a row are harmless).
    _mm_prefetch(reinterpret_cast<const char*>(ha_ + i + 512), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(hb_ + i + 512), _MM_HINT_T0);
    const __m512i ha = _mm512_loadu_si512(ha_ + i);
    const __m512i hb = _mm512_loadu_si512(hb_ + i);
    const __m256i a0 = _mm512_castsi512_si256(ha), a1 = _mm512_extracti64x4_epi64(ha, 1);
    const __m256i b0 = _mm512_castsi512_si256(hb), b1 = _mm512_extracti64x4_epi64(hb, 1);
    const __m512 s0 = lookup16(ha_ + i, table);
    const __m512 s1 = lookup16(ha_ + i + 16, table);
    const __m512 fa0 = widen16(a0, tag), fa1 = widen16(a1, tag);
    const __m512 fb0 = widen16(b0, tag), fb1 = widen16(b1, tag);
    __m512 v0, v1;
    if (_mm512_cmpeq_epi16_mask(_mm512_and_si512(ha, em), em) == 0) {
      v0 = _mm512_mul_ps(_mm512_mul_ps(s0, fa0), fb0);
      v1 = _mm512_mul_ps(_mm512_mul_ps(s1, fa1), fb1);
    } else {
      v0 = mul_nan_first16(mul_nan_first16(s0, fa0), fb0);
      v1 = mul_nan_first16(mul_nan_first16(s1, fa1), fb1);
    }
    const __m512i h = narrow32(v0, v1, flush, tag);
    if (stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(ho + i), h);
    else _mm512_storeu_si512(ho + i, h);
  }
  for (; i < n; ++i) ho[i] = silu_mul_one(a[i], b[i], table, flush_bits);
}

}  // namespace

void silu_mul_f16_avx512(const float16* a, const float16* b, float16* out, int64_t n,
                         bool keep_subnormal, const float* table, bool stream) {
  silu_mul_2byte_avx512(a, b, out, n, keep_subnormal, table, stream);
}

void silu_mul_bf16_avx512(const bfloat16* a, const bfloat16* b, bfloat16* out, int64_t n,
                          const float* table, bool stream) {
  silu_mul_2byte_avx512(a, b, out, n, false, table, stream);
}

RYX_TARGET_END

bool f16_hw_available() {
  static const bool available = __builtin_cpu_supports("avx2") && ::ryx::cpu::has_f16c() &&
                                __builtin_cpu_supports("fma");
  return available;
}

__attribute__((target("avx2,fma"))) void silu_mul_f32_fma(const float* a, const float* b,
                                                          float* out, int64_t n, bool stream) {
  silu_mul_f32_blocks<true>(a, b, out, n, stream);
}

__attribute__((target("avx2,f16c"))) void silu_mul_f16_hw(const float16* a, const float16* b,
                                                           float16* out, int64_t n,
                                                           bool keep_subnormal,
                                                           const float* table, bool stream) {
  const __m128i exp_mask = _mm_set1_epi16(0x7C00);
  const __m128i abs_mask = _mm_set1_epi16(0x7FFF);
  const __m128i sign_mask = _mm_set1_epi16(short(0x8000));
  const __m128i quiet_nan = _mm_set1_epi16(0x7E00);
  const __m128i flush = keep_subnormal ? _mm_setzero_si128() : _mm_set1_epi16(-1);
  const uint32_t flush_bits = keep_subnormal ? 0u : ~0u;
  int64_t i = 0;
  for (int64_t block = 0; block + 8 <= n; block = i) {
    const int64_t end = block + kBlock < n ? block + kBlock : n;
    __m128i redo = _mm_setzero_si128();  // lanes whose first operand is not finite
    for (; i + 8 <= end; i += 8) {
      const __m128i ha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&a[i].x));
      const __m128i hb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b[i].x));
      // Eight scalar loads beat the gather instruction on the processors
      // we measured; the hot part of the table stays in the first-level cache.
      const float16* pa = a + i;
      const __m256 sg =
          _mm256_setr_ps(table[pa[0].x], table[pa[1].x], table[pa[2].x], table[pa[3].x],
                         table[pa[4].x], table[pa[5].x], table[pa[6].x], table[pa[7].x]);
      const __m256 v = _mm256_mul_ps(_mm256_mul_ps(sg, _mm256_cvtph_ps(ha)), _mm256_cvtph_ps(hb));
      // The conversion rounds to nearest even; NaN becomes 0x7E00 with its
      // sign and, unless kept, a zero or subnormal result its signed zero.
      __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      const __m128i mag = _mm_and_si128(h, abs_mask);
      h = _mm_or_si128(_mm_and_si128(h, sign_mask),
                       _mm_blendv_epi8(mag, quiet_nan, _mm_cmpgt_epi16(mag, exp_mask)));
      const __m128i tiny =
          _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(h, exp_mask), _mm_setzero_si128()), flush);
      h = _mm_andnot_si128(_mm_and_si128(tiny, abs_mask), h);
      if (stream) _mm_stream_si128(reinterpret_cast<__m128i*>(&out[i].x), h);
      else _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[i].x), h);
      redo = _mm_or_si128(redo, _mm_cmpeq_epi16(_mm_and_si128(ha, exp_mask), exp_mask));
    }
    // A NaN or infinite first operand takes the scalar form, as in the
    // portable loop (after the streamed stores of the block have landed).
    if (_mm_movemask_epi8(redo) != 0) {
      if (stream) _mm_sfence();
      for (int64_t k = block; k < i; ++k)
        if (non_finite(a[k]))
          out[k].x = f32_to_f16(swiglu_exact(widen1(a[k]), widen1(b[k])), flush_bits);
    }
  }
  for (; i < n; ++i) {
    const float v = non_finite(a[i]) ? swiglu_exact(widen1(a[i]), widen1(b[i]))
                                     : (table[a[i].x] * widen1(a[i])) * widen1(b[i]);
    out[i].x = f32_to_f16(v, flush_bits);
  }
}

__attribute__((target("avx2"))) void silu_mul_bf16_hw(const bfloat16* a, const bfloat16* b,
                                                       bfloat16* out, int64_t n,
                                                       const float* table, bool stream) {
  const __m128i exp_mask = _mm_set1_epi16(0x7F80);
  const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i inf = _mm256_set1_epi32(0x7F800000);
  const __m256i half = _mm256_set1_epi32(0x8000);
  const __m256i quiet_nan = _mm256_set1_epi32(0x7FC0);
  int64_t i = 0;
  for (int64_t block = 0; block + 8 <= n; block = i) {
    const int64_t end = block + kBlock < n ? block + kBlock : n;
    __m128i redo = _mm_setzero_si128();  // lanes whose first operand is not finite
    for (; i + 8 <= end; i += 8) {
      const __m128i ha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&a[i].x));
      const __m128i hb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b[i].x));
      const bfloat16* pa = a + i;
      const __m256 sg =
          _mm256_setr_ps(table[pa[0].x], table[pa[1].x], table[pa[2].x], table[pa[3].x],
                         table[pa[4].x], table[pa[5].x], table[pa[6].x], table[pa[7].x]);
      const __m256 fa = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(ha), 16));
      const __m256 fb = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(hb), 16));
      const __m256i w = _mm256_castps_si256(_mm256_mul_ps(_mm256_mul_ps(sg, fa), fb));
      // Half away from zero; every NaN becomes 0x7FC0.
      const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(w, abs_mask), inf);
      const __m256i r =
          _mm256_blendv_epi8(_mm256_srli_epi32(_mm256_add_epi32(w, half), 16), quiet_nan, nan);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(r, r), 0x08);
      if (stream) _mm_stream_si128(reinterpret_cast<__m128i*>(&out[i].x), _mm256_castsi256_si128(packed));
      else _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[i].x), _mm256_castsi256_si128(packed));
      redo = _mm_or_si128(redo, _mm_cmpeq_epi16(_mm_and_si128(ha, exp_mask), exp_mask));
    }
    if (_mm_movemask_epi8(redo) != 0) {
      if (stream) _mm_sfence();
      for (int64_t k = block; k < i; ++k)
        if (non_finite(a[k]))
          out[k].x = infer_ops::fp::f32_to_bf16(swiglu_exact(widen1(a[k]), widen1(b[k])), true);
    }
  }
  for (; i < n; ++i) {
    const float v = non_finite(a[i]) ? swiglu_exact(widen1(a[i]), widen1(b[i]))
                                     : (table[a[i].x] * widen1(a[i])) * widen1(b[i]);
    out[i].x = infer_ops::fp::f32_to_bf16(v, true);
  }
}

}  // namespace ryx3::act
