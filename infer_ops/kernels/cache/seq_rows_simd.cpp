// The int8 quantisation of float rows, written for AVX-512 machines by hand
// (the compiler's own vector form of the rule spills its masks) and
// portably for the others; chosen at run time.
// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "kernels/cache/seq_store_rows.h"
#include "kernels/common/isa.h"
#include "kernels/common/pack_int8.h"

namespace ryx3::seq_rows {
namespace {

INFER_OPS_MULTIVERSION void quant_portable(const float* __restrict__ x,
                                           const float* __restrict__ s, int64_t n,
                                           signed char* __restrict__ q) {
  for (int64_t d = 0; d < n; ++d) q[d] = quant_away(x[d], s[d]);
}

template <class T>
void quant_from_portable(const T* __restrict__ x,
                                                const float* __restrict__ s, int64_t n,
                                                signed char* __restrict__ q) {
  alignas(64) float f[kChunk];
  for (int64_t c0 = 0; c0 < n; c0 += kChunk) {
    const int64_t m = std::min(kChunk, n - c0);
    widen_row(x + c0, m, f);
    quant_portable(f, s + c0, m, q + c0);
  }
}

INFER_OPS_MULTIVERSION void dequant_portable(const signed char* __restrict__ q,
                                                  const float* __restrict__ s, int64_t n,
                                                  float16* __restrict__ y, bool flush) {
  for (int64_t d = 0; d < n; ++d)
    y[d] = float16(kernel_detail::narrow_half(float(q[d]) * s[d], flush), float16::from_bits());
}

INFER_OPS_MULTIVERSION void dequant_portable(const signed char* __restrict__ q,
                                                  const float* __restrict__ s, int64_t n,
                                                  bfloat16* __restrict__ y, bool away) {
  for (int64_t d = 0; d < n; ++d)
    y[d] = bfloat16(kernel_detail::narrow_bf16(float(q[d]) * s[d], away), bfloat16::from_bits_t{});
}

template <class Y>
void portable_rows(RowSteps st, const signed char* q, const float* s, int64_t n, Y* y, bool bit) {
  for (int64_t j = 0; j < st.rows; ++j)
    dequant_portable(q + j * st.q, s + j * st.s, n, y + j * st.y, bit);
}

#define SEQ_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,f16c")))

// 16 elements of T widened exactly (the half-precision conversion
// instruction only quiets a signalling NaN, which quantises to 0 all the
// same).
template <class T>
SEQ_AVX512 inline __m512 load16(const T* x) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm512_loadu_ps(x);
  } else {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
    if constexpr (std::is_same_v<T, float16>) return _mm512_cvtph_ps(h);
    else return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

// 16 codes of v = x * s as 32-bit integers, exact where v is inside
// [-128, 127] and below -128 where v is: the saturating packs that narrow
// them then make the lower limit. NaN is masked to 0 and the upper limit
// comes first (+inf and products from 2^31 would otherwise convert to the
// integer indefinite, which saturates to -128). The halves away from zero
// come from truncating c + copysign(0.49999997, c), which rounds exactly
// like round-half-away for every float (the largest float below 0.5 never
// carries a fraction below one half over an integer).
SEQ_AVX512 inline __m512i code16(__m512 v) {
  const __m512 hi = _mm512_set1_ps(127.0f);
  const __m512i half = _mm512_castps_si512(_mm512_set1_ps(0.49999997f));
  const __m512i sign = _mm512_set1_epi32(int(0x80000000u));
  const __mmask16 ordered = _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q);
  const __m512 c = _mm512_min_ps(v, hi);  // a NaN gives 127 here and 0 below
  // (c & sign) | half in one instruction.
  const __m512i bias = _mm512_ternarylogic_epi32(_mm512_castps_si512(c), sign, half, 0xEA);
  return _mm512_maskz_cvttps_epi32(ordered, _mm512_add_ps(c, _mm512_castsi512_ps(bias)));
}

template <class T>
SEQ_AVX512 inline __m512i code16(const T* x, const float* s) {
  return code16(_mm512_mul_ps(load16(x), _mm512_loadu_ps(s)));
}

// 64 codes, x[0, 64) against s[0, 64), as one line.
template <class T>
SEQ_AVX512 inline __m512i code_line(const T* x, const float* s) {
  return kernel_detail::pack_int8_line(code16(x, s), code16(x + 16, s + 16),
                                       code16(x + 32, s + 32), code16(x + 48, s + 48));
}

// With `stream` and q on a line boundary, whole lines of codes are streamed
// from the register that made them, and the input is asked for kReadAhead
// bytes ahead of use. A large store reads its rows straight through (a
// row's heads, then the next row's), yet a core's profile showed it
// waiting on the first load of each input line: the processor's own
// prefetcher fell behind beside the streaming stores. (512 bytes ahead
// gained little; 1 to 3 KiB about the same.)
constexpr int64_t kReadAhead = 1536;
template <class T>
SEQ_AVX512 void quant_avx512(const T* x, const float* s, int64_t n, signed char* q,
                             bool stream = false) {
  int64_t d = 0;
  if (stream && reinterpret_cast<uintptr_t>(q) % 64 == 0)
    for (; d + 64 <= n; d += 64) {
      const char* ahead = reinterpret_cast<const char*>(x + d) + kReadAhead;
      for (size_t b = 0; b < 64 * sizeof(T); b += 64) _mm_prefetch(ahead + b, _MM_HINT_T0);
      _mm512_stream_si512(reinterpret_cast<__m512i*>(q + d), code_line(x + d, s + d));
    }
  for (; d + 64 <= n; d += 64)
    _mm512_storeu_si512(q + d, code_line(x + d, s + d));
  for (; d + 16 <= n; d += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + d), _mm512_cvtsepi32_epi8(code16(x + d, s + d)));
  for (; d < n; ++d) q[d] = quant_away(widen(x[d]), s[d]);
}

// 16 of q * s to half precision as the conversion instruction rounds it;
// kNaN: NaN rewritten to 0x7E00 with its sign; kFlush: zero and subnormal
// results to the zero of their sign. (Where the scales rule out a NaN or a
// subnormal result, the caller leaves the line out: see ScaleRange.)
template <bool kNaN, bool kFlush>
SEQ_AVX512 inline __m256i half16(const signed char* q, const float* s) {
  const __m256i magnitude = _mm256_set1_epi16(0x7FFF), sign = _mm256_set1_epi16(short(0x8000));
  const __m256i inf = _mm256_set1_epi16(0x7C00), qnan = _mm256_set1_epi16(0x7E00);
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b)), _mm512_loadu_ps(s));
  __m256i h = _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
  if constexpr (kNaN || kFlush) {
    const __m256i sg = _mm256_and_si256(h, sign);
    if constexpr (kNaN) {
      const __mmask16 nan = _mm256_cmpgt_epi16_mask(_mm256_and_si256(h, magnitude), inf);
      h = _mm256_mask_mov_epi16(h, nan, _mm256_or_si256(sg, qnan));
    }
    if constexpr (kFlush) {
      const __mmask16 tiny = _mm256_testn_epi16_mask(h, inf);
      h = _mm256_mask_mov_epi16(h, tiny, sg);
    }
  }
  return h;
}

// 16 of q * s to bfloat16 as kernel_detail::narrow_bf16 rounds it: the
// float's bits plus the rounding bias (ties to even, or away from zero), the
// upper half kept; kNaN: a NaN gives 0x7FC0.
template <bool kNaN>
SEQ_AVX512 inline __m256i bf16_16(const signed char* q, const float* s, bool away) {
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF), inf = _mm512_set1_epi32(0x7F800000);
  const __m512i qnan = _mm512_set1_epi32(0x7FC0), one = _mm512_set1_epi32(1);
  const __m512i bias = _mm512_set1_epi32(away ? 0x8000 : 0x7FFF);
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const __m512i w = _mm512_castps_si512(
      _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b)), _mm512_loadu_ps(s)));
  const __m512i add =
      away ? bias : _mm512_add_epi32(bias, _mm512_and_si512(_mm512_srli_epi32(w, 16), one));
  __m512i r = _mm512_srli_epi32(_mm512_add_epi32(w, add), 16);
  if constexpr (kNaN) {
    const __mmask16 nan = _mm512_cmpgt_epi32_mask(_mm512_and_si512(w, magnitude), inf);
    r = _mm512_mask_mov_epi32(r, nan, qnan);
  }
  return _mm512_cvtepi32_epi16(r);
}

// y[0, n) := q * s, 16 at a time by half16 (Y float16, `bit` the flush)
// or bf16_16 (bfloat16, `bit` ties away), for each of st.rows rows; with
// `stream`, rows that start on a line boundary are made a line at a time in
// a register and streamed from it. One call converts many rows: a call per
// row of 128 cost about a third more than the conversion itself.
template <class Y, bool kNaN, bool kFlush>
SEQ_AVX512 inline __m256i narrow16(const signed char* q, const float* s, bool bit) {
  if constexpr (std::is_same_v<Y, float16>) return half16<kNaN, kFlush>(q, s);
  else return bf16_16<kNaN>(q, s, bit);
}

template <class Y, bool kNaN, bool kFlush>
SEQ_AVX512 void dequant_avx512(RowSteps st, const signed char* q, const float* s, int64_t n, Y* y,
                               bool bit, bool stream) {
  for (int64_t j = 0; j < st.rows; ++j, q += st.q, s += st.s, y += st.y) {
    int64_t d = 0;
    if (stream && reinterpret_cast<uintptr_t>(y) % 64 == 0) {
      for (; d + 32 <= n; d += 32) {
        const __m256i lo = narrow16<Y, kNaN, kFlush>(q + d, s + d, bit);
        const __m256i hi = narrow16<Y, kNaN, kFlush>(q + d + 16, s + d + 16, bit);
        _mm512_stream_si512(reinterpret_cast<__m512i*>(y + d),
                            _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1));
      }
    }
    for (; d + 16 <= n; d += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + d),
                          narrow16<Y, kNaN, kFlush>(q + d, s + d, bit));
    if (d == n) continue;
    dequant_portable(q + d, s + d, n - d, y + d, bit);
  }
}

// The magnitudes' bit patterns tested as integers: below infinity's is
// finite; 0 or from that of 2^-14, half precision's smallest normal
// (0x38800000), up can give no product that flushes; 0 or from 2^-126's
// (0x00800000) up is no float subnormal.
ScaleRange scale_range_portable(const float* s, int64_t n) {
  bool finite = true, normal = true, float_normal = true;
  for (int64_t d = 0; d < n; ++d) {
    const uint32_t a = infer_ops::fp::bits(s[d]) & 0x7FFFFFFFu;
    finite = finite && a < 0x7F800000u;
    normal = normal && (a == 0 || a >= 0x38800000u);
    float_normal = float_normal && (a == 0 || a >= 0x00800000u);
  }
  return {finite, normal, float_normal};
}

// The largest pattern, and the smallest less one (which takes a zero's
// past every other), in vector lanes.
SEQ_AVX512 ScaleRange scale_range_avx512(const float* s, int64_t n) {
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF), one = _mm512_set1_epi32(1);
  __m512i most = _mm512_setzero_si512(), least = _mm512_set1_epi32(-1);
  int64_t d = 0;
  for (; d + 16 <= n; d += 16) {
    const __m512i a = _mm512_and_si512(_mm512_loadu_si512(s + d), magnitude);
    most = _mm512_max_epu32(most, a);
    least = _mm512_min_epu32(least, _mm512_sub_epi32(a, one));
  }
  const ScaleRange tail = scale_range_portable(s + d, n - d);
  const uint32_t low = uint32_t(_mm512_reduce_min_epu32(least));
  return {uint32_t(_mm512_reduce_max_epu32(most)) < 0x7F800000u && tail.finite,
          low >= 0x38800000u - 1u && tail.half_normal,
          low >= 0x00800000u - 1u && tail.float_normal};
}

// Rows to bfloat16 ties to even by the processor's own conversion, which
// rounds so (and takes subnormal inputs for zeros, sees no NaN): for scales
// that are finite and no float subnormal (ScaleRange), the bits of
// bf16_16<false> with half the instructions.
#define SEQ_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))
SEQ_AVX512_BF16 inline __m512 product16(const signed char* q, const float* s) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  return _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(b)), _mm512_loadu_ps(s));
}
// 32 results, q[0, 32) against s[0, 32), as one line.
SEQ_AVX512_BF16 inline __m512i bf16_line(const signed char* q, const float* s) {
  return reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(product16(q + 16, s + 16), product16(q, s)));
}
SEQ_AVX512_BF16 void dequant_bf16_even(RowSteps st, const signed char* q, const float* s,
                                       int64_t n, bfloat16* y, bool stream) {
  for (int64_t j = 0; j < st.rows; ++j, q += st.q, s += st.s, y += st.y) {
    int64_t d = 0;
    if (stream && reinterpret_cast<uintptr_t>(y) % 64 == 0)
      for (; d + 32 <= n; d += 32)
        _mm512_stream_si512(reinterpret_cast<__m512i*>(y + d), bf16_line(q + d, s + d));
    for (; d + 32 <= n; d += 32) _mm512_storeu_si512(y + d, bf16_line(q + d, s + d));
    for (; d + 16 <= n; d += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + d),
                          reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(product16(q + d, s + d))));
    if (d < n) dequant_portable(q + d, s + d, n - d, y + d, false);
  }
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl");
  return yes;
}

}  // namespace

void quant_row(const float* x, const float* s, int64_t n, signed char* q) {
  if (has_avx512()) quant_avx512(x, s, n, q);
  else quant_portable(x, s, n, q);
}

template <class T>
void quant_from(const T* x, const float* s, int64_t n, signed char* q, bool stream) {
  if (has_avx512()) quant_avx512(x, s, n, q, stream);
  else quant_from_portable(x, s, n, q);
}
template void quant_from<float>(const float*, const float*, int64_t, signed char*, bool);
template void quant_from<float16>(const float16*, const float*, int64_t, signed char*, bool);
template void quant_from<bfloat16>(const bfloat16*, const float*, int64_t, signed char*, bool);

ScaleRange scale_range(const float* s, int64_t n) {
  if (has_avx512()) return scale_range_avx512(s, n);
  return scale_range_portable(s, n);
}

void dequant_half_rows(RowSteps st, const signed char* q, const float* s, int64_t n,
                       float16* y, bool flush, bool stream, ScaleRange r) {
  if (!has_avx512()) return portable_rows(st, q, s, n, y, flush);
  if (flush && !r.half_normal) {
    if (r.finite) return dequant_avx512<float16, false, true>(st, q, s, n, y, flush, stream);
    return dequant_avx512<float16, true, true>(st, q, s, n, y, flush, stream);
  }
  if (r.finite) return dequant_avx512<float16, false, false>(st, q, s, n, y, flush, stream);
  dequant_avx512<float16, true, false>(st, q, s, n, y, flush, stream);
}

void dequant_bf16_rows(RowSteps st, const signed char* q, const float* s, int64_t n,
                       bfloat16* y, bool away, bool stream, ScaleRange r) {
  if (!has_avx512()) return portable_rows(st, q, s, n, y, away);
  if (!away && r.finite && r.float_normal && machine_bf16_convert())
    return dequant_bf16_even(st, q, s, n, y, stream);
  if (r.finite) return dequant_avx512<bfloat16, false, false>(st, q, s, n, y, away, stream);
  dequant_avx512<bfloat16, true, false>(st, q, s, n, y, away, stream);
}

}  // namespace ryx3::seq_rows
