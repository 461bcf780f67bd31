// Vector steps of the row kernels that code values as int8: the running
// maximum of magnitudes by bit pattern and the store of codes held in 32-bit
// lanes. For the *.isa.cpp sources (see isa.h), after lane_convert.h.
//
// Internal linkage on purpose, as in lane_transpose.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "kernels/common/half.h"
#include "kernels/common/lane_convert.h"
#include "kernels/common/quotient.h"

namespace ryx3 {
namespace {

// The lane-wise larger of `most` and the patterns a of |values|, where a
// NaN's counts as 0.
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::U fold_bits(typename Lanes<W>::U most,
                                                                    typename Lanes<W>::U a) {
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    const __mmask16 counted = _mm512_cmple_epu32_mask((__m512i)a, _mm512_set1_epi32(0x7F800000));
    return (typename Lanes<W>::U)_mm512_mask_max_epu32((__m512i)most, counted, (__m512i)most,
                                                       (__m512i)a);
  }
#endif
  const typename Lanes<W>::U counted = a & ~(typename Lanes<W>::U)(a > 0x7F800000u);
#if defined(__AVX2__)
  if constexpr (W == 8)
    return (typename Lanes<W>::U)_mm256_max_epu32((__m256i)most, (__m256i)counted);
#endif
  return pick<W>((typename Lanes<W>::I)(most > counted), most, counted);
}

// The lane-wise larger of two vectors of bit patterns.
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::U max_bits(typename Lanes<W>::U a,
                                                                   typename Lanes<W>::U b) {
#if defined(__AVX512F__)
  // (The masked form: the plain one trips GCC 12's uninitialised-value
  // warning on its undefined pass-through operand.)
  if constexpr (W == 16)
    return (typename Lanes<W>::U)_mm512_maskz_max_epu32(__mmask16(0xFFFF), (__m512i)a,
                                                        (__m512i)b);
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) return (typename Lanes<W>::U)_mm256_max_epu32((__m256i)a, (__m256i)b);
#endif
  return pick<W>((typename Lanes<W>::I)(a > b), a, b);
}

// The larger of `top` and the chunk's maximum `most_raw` (lane-wise bit
// patterns of |t_j|, a NaN's counting as itself): that maximum when it holds
// no NaN, else the largest pattern of t[0, len) with NaN counted as 0, from
// one more pass over t. *raw takes the larger of itself and the maximum.
template <int W>
__attribute__((always_inline)) inline uint32_t fold_chunk_max(typename Lanes<W>::U most_raw,
                                                             uint32_t chunk_raw, const float* t,
                                                             int64_t len, uint32_t top,
                                                             uint32_t* raw) {
  using U = typename Lanes<W>::U;
  for (int l = 0; l < W; ++l) chunk_raw = chunk_raw > most_raw[l] ? chunk_raw : most_raw[l];
  *raw = *raw > chunk_raw ? *raw : chunk_raw;
  if (chunk_raw <= 0x7F800000u) return top > chunk_raw ? top : chunk_raw;
  U most = U{} + top;
  int64_t k = 0;
  for (; k + W <= len; k += W)
    most = fold_bits<W>(most, bits_of<W>(load_lanes<W>(t + k)) & 0x7FFFFFFFu);
  for (int l = 0; l < W; ++l) top = top > most[l] ? top : most[l];
  for (; k < len; ++k) {
    const uint32_t a = infer_ops::fp::bits(t[k]) & 0x7FFFFFFFu;
    const uint32_t counted = a & (uint32_t(a > 0x7F800000u) - 1u);
    top = top > counted ? top : counted;
  }
  return top;
}

// W codes in [-128, 127] held in 32-bit lanes, stored as bytes by the
// narrowing instructions (the compiler's own narrowing goes lane by lane).
template <int W>
__attribute__((always_inline)) inline void store_codes(int8_t* out, typename Lanes<W>::I c) {
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    // Narrowed in a register, then stored: a narrowing store to memory is
    // slow on some processors. (The masked form: the plain one trips GCC
    // 12's uninitialised-value warning.)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm512_maskz_cvtepi32_epi8(__mmask16(0xFFFF), (__m512i)c));
    return;
  }
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) {
    const __m256i v = (__m256i)c;
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(w, w));
    return;
  }
#endif
  if constexpr (W == 4) {
    const __m128i w = _mm_packs_epi32((__m128i)c, (__m128i)c);
    const int32_t four = _mm_cvtsi128_si32(_mm_packs_epi16(w, w));
    std::memcpy(out, &four, sizeof four);
  } else {
    for (int l = 0; l < W; ++l) out[l] = int8_t(c[l]);
  }
}

// The codes of columns [0, len) that code_at(j) gives W at a time, in
// 32-bit lanes within [-128, 127], stored; returns the first column left
// (len rounded down to W). With AVX-512 four vectors make one 64-byte line,
// narrowed by packing with signed saturation (which such codes never meet)
// and put back in column order: one instruction for four codes where the
// narrowing of each vector takes two. With `stream` those lines go past the
// caches once the output reaches a 64-byte boundary (the vectors before it
// are stored plainly); the caller then fences.
template <int W, class Code>
__attribute__((always_inline)) inline int64_t codes_walk(int8_t* out, int64_t len, bool stream,
                                                        Code&& code_at) {
  int64_t j = 0;
#if defined(__AVX512BW__)
  if constexpr (W == 16) {
    auto misaligned = [&] { return (reinterpret_cast<uintptr_t>(out + j) & 63) != 0; };
    if (stream)
      for (; j + W <= len && misaligned(); j += W) store_codes<W>(out + j, code_at(j));
    const bool streamed = stream && !misaligned();
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (; j + 4 * W <= len; j += 4 * W) {
      const __m512i low = _mm512_packs_epi32((__m512i)code_at(j), (__m512i)code_at(j + W));
      const __m512i high =
          _mm512_packs_epi32((__m512i)code_at(j + 2 * W), (__m512i)code_at(j + 3 * W));
      // (The masked form: the plain one trips GCC 12's uninitialised-value
      // warning.)
      const __m512i line =
          _mm512_maskz_permutexvar_epi32(__mmask16(0xFFFF), order, _mm512_packs_epi16(low, high));
      if (streamed) _mm512_stream_si512(reinterpret_cast<__m512i*>(out + j), line);
      else _mm512_storeu_si512(out + j, line);
    }
  }
#else
  (void)stream;
#endif
  for (; j + W <= len; j += W) store_codes<W>(out + j, code_at(j));
  return j;
}

#if defined(__FMA__)
// t / d, with the division's bits, from r = 1 / d (quotient.h: for the codes
// of finite values and d >= kReciprocalDivisorFloor). W is 8 or 16.
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::F quotient_by(typename Lanes<W>::F t,
                                                                      typename Lanes<W>::F d,
                                                                      typename Lanes<W>::F r) {
  using F = typename Lanes<W>::F;
  if constexpr (W == 16) {
#if defined(__AVX512F__)
    return (F)kernel_detail::quotient_16((__m512)t, (__m512)d, (__m512)r);
#else
    return t / d;  // never built: 16 lanes come with AVX-512
#endif
  } else {
    return (F)kernel_detail::quotient_8((__m256)t, (__m256)d, (__m256)r);
  }
}
#endif

// round(t * factor) (kTimes) or round(t / factor) with halves away from
// zero (adding the float just below one half with the sign and truncating
// does that exactly), for values that are all finite (so is the factor) and
// scaled within float rounding of +-127, so no bound is needed. t / factor
// comes from the reciprocal and one fused correction step (quotient_by), the
// division's bits at the cost of two multiply-adds. False (nothing written)
// without FMA, or for a divisor below the floor of that step. `stream` as
// for codes_walk. t holds floats, or 2-byte values that widen to them (TT).
template <int W, bool kTimes, class TT = float>
__attribute__((always_inline)) inline bool codes_finite(const TT* t, int64_t len, float factor,
                                                       int8_t* out, bool stream = false) {
#if defined(__FMA__)
  if (!kTimes && !(factor >= kernel_detail::kReciprocalDivisorFloor)) return false;
  using L = Lanes<W>;
  using F = typename L::F;
  using U = typename L::U;
  using I = typename L::I;
  const F f = F{} + factor;
  const F rec = F{} + 1.0f / factor;
  int64_t j = codes_walk<W>(out, len, stream, [&](int64_t at) __attribute__((always_inline)) {
    const F tv = load_lanes<W>(t + at);
    F q;
    if constexpr (kTimes) q = tv * f;
    else q = quotient_by<W>(tv, f, rec);
    const U qb = bits_of<W>(q);
    U half = (qb & 0x80000000u) | 0x3EFFFFFFu;
#if defined(__AVX512F__)
    // (One ternary-logic instruction, (q & sign) | below_half: the compiler
    // makes an and and an or of it.)
    if constexpr (W == 16)
      half = (U)_mm512_ternarylogic_epi32((__m512i)qb, _mm512_set1_epi32(int(0x80000000u)),
                                          _mm512_set1_epi32(0x3EFFFFFF), 0xEA);
#endif
    const F r = q + float_of<W>(half);
    return __builtin_convertvector(r, I);
  });
  for (; j < len; ++j) {
    const float tj = kernel_detail::widen(t[j]);
    const float q = kTimes ? tj * factor : tj / factor;
    out[j] = int8_t(int32_t(q + std::copysign(0x1.fffffep-2f, q)));
  }
  return true;
#else
  (void)t, (void)len, (void)factor, (void)out, (void)stream;
  return false;
#endif
}

}  // namespace
}  // namespace ryx3
