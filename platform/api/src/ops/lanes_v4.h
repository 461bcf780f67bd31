// 16 lanes of 2-byte floats widened to float and narrowed back in AVX-512
// registers, with the bits of widen_raw and narrow_raw, for the device loops
// of x86-64-v4 machines. Internal linkage: each includer keeps its own copy,
// compiled for that target whatever the rest of its source is built for.
#pragma once

// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "op_common.h"
#include "ryx/cpu_level.h"

#define RYXAPI_LANES_V4 __attribute__((target("arch=x86-64-v4"), always_inline))
// Whole loops compiled for x86-64-v4, taken where lanes_v4() holds.
#define RYXAPI_V4 __attribute__((target("arch=x86-64-v4")))

namespace quarn::ryx::api {
// Whether this machine runs the x86-64-v4 loops (read once).
inline bool lanes_v4() {
  static const bool v4 = ::ryx::cpu::runs_v4();
  return v4;
}
}  // namespace quarn::ryx::api

namespace quarn::ryx::api::ops::v4 {
namespace {

RYXAPI_LANES_V4 inline __mmask16 lanes_of(int64_t count) {
  return count >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << count) - 1u);
}

// Widening is exact (a signalling float16 NaN is quieted with its payload,
// as the 8-lane converter does; bfloat16 is a shift of its bits).
RYXAPI_LANES_V4 inline __m512 widen16(const uint16_t* h, __mmask16 k) {
  return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(k, h));
}
RYXAPI_LANES_V4 inline __m512 widen16(const uint16_t* h) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)));
}
RYXAPI_LANES_V4 inline __m512 widen16_bf(__m256i r) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(r), 16));
}

// narrow_f16's rule on 32 lanes of halves rounded to nearest even: a NaN
// becomes 0x7E00 with its sign, and without kept subnormals a result below
// the normal range the zero of its sign.
RYXAPI_LANES_V4 inline __m512i narrow_fixups(__m512i r, bool keep_subnormal) {
  const __m512i sign = _mm512_and_si512(r, _mm512_set1_epi16(int16_t(0x8000)));
  const __mmask32 nan = _mm512_cmpgt_epi16_mask(_mm512_and_si512(r, _mm512_set1_epi16(0x7FFF)),
                                                _mm512_set1_epi16(0x7C00));
  r = _mm512_mask_mov_epi16(r, nan, _mm512_or_si512(sign, _mm512_set1_epi16(0x7E00)));
  if (!keep_subnormal)
    r = _mm512_mask_mov_epi16(r, _mm512_testn_epi16_mask(r, _mm512_set1_epi16(0x7C00)), sign);
  return r;
}

constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// 16 floats narrowed by narrow_f16's rule (the upper 16 lanes of the
// fix-ups are left over).
RYXAPI_LANES_V4 inline __m256i narrow16(__m512 v, bool keep_subnormal) {
  return _mm512_castsi512_si256(
      narrow_fixups(_mm512_castsi256_si512(_mm512_cvtps_ph(v, kNearest)), keep_subnormal));
}

// 32 floats narrowed, the fix-ups done once for both halves: they were most
// of the cost of a product of rows already in the cache.
RYXAPI_LANES_V4 inline __m512i narrow32(__m512 lo, __m512 hi, bool keep_subnormal) {
  return narrow_fixups(_mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtps_ph(lo, kNearest)),
                                          _mm512_cvtps_ph(hi, kNearest), 1),
                       keep_subnormal);
}

// f32_to_bf16's rule on 16 lanes, each result in the high half of its 32-bit
// lane (the low half is left over): NaN gives 0x7FC0; ties away from zero
// when asked (w + 0x8000), else ties to even (w + 0x7FFF + w's bit 16). The
// bit is added by a masked add under a test of it rather than shifted down
// and added: the shifts share a unit with the widening's and the result's (a
// bfloat16 product of rows in the cache took about a fifth longer so).
RYXAPI_LANES_V4 inline __m512i bf16_rounded_high(__m512 v, bool ties_away) {
  const __m512i w = _mm512_castps_si512(v);
  const __mmask16 nan = _mm512_cmpgt_epu32_mask(_mm512_and_si512(w, _mm512_set1_epi32(0x7FFFFFFF)),
                                                _mm512_set1_epi32(0x7F800000));
  const __m512i base = _mm512_add_epi32(w, _mm512_set1_epi32(ties_away ? 0x8000 : 0x7FFF));
  const __m512i sum =
      ties_away ? base
                : _mm512_mask_add_epi32(base, _mm512_test_epi32_mask(w, _mm512_set1_epi32(0x10000)),
                                        base, _mm512_set1_epi32(1));
  return _mm512_mask_mov_epi32(sum, nan, _mm512_set1_epi32(0x7FC00000));
}
// The same with each result in the low half of its lane.
RYXAPI_LANES_V4 inline __m512i bf16_rounded(__m512 v, bool ties_away) {
  return _mm512_srli_epi32(bf16_rounded_high(v, ties_away), 16);
}

RYXAPI_LANES_V4 inline __m256i narrow16_bf(__m512 v, bool ties_away) {
  return _mm512_cvtepi32_epi16(bf16_rounded(v, ties_away));
}

// Elements of y before its first 64-byte line boundary, at most n (all n
// when y is not aligned to its element, so that no line is whole).
template <class T>
inline int64_t line_head(const T* y, int64_t n) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(y);
  if (a % sizeof(T) != 0) return n;
  return std::min<int64_t>(n, int64_t((64 - a % 64) % 64 / sizeof(T)));
}

// A 64-byte line at p (aligned when streamed), past the caches with stream.
RYXAPI_LANES_V4 inline void put_line(void* p, __m512i v, bool stream) {
  if (stream) _mm512_stream_si512(static_cast<__m512i*>(p), v);
  else _mm512_storeu_si512(p, v);
}

// A row of n elements of y in steps of Op::kStep (op.step(i, stream)), the
// elements before y's first line boundary when streaming and those after
// the last whole step by op.masked(i, end). The streamed lines are not
// fenced here: the caller fences once a block (fence_streamed). A fence
// after each row of a few KiB stalls the thread until the row's lines have
// left; on a float16 broadcast product of 8 KiB rows that was a fifth of a
// core's time.
template <class Op, class TY>
RYXAPI_LANES_V4 inline void row_v4(const Op& op, TY* y, int64_t n, bool stream) {
  int64_t i = 0;
  if (stream) {
    i = line_head(y, n);
    op.masked(0, i);
  }
  for (; i + Op::kStep <= n; i += Op::kStep) op.step(i, stream);
  op.masked(i, n);
}

// The end of a block of rows written with `stream`: its streamed lines are
// seen before the launch ends.
inline void fence_streamed(bool stream) {
  if (stream) _mm_sfence();
}

// The same for element type T (float16 or bfloat16), under a mask or whole.
template <class T>
RYXAPI_LANES_V4 inline __m512 widen(const uint16_t* h, __mmask16 k) {
  if constexpr (std::is_same_v<T, float16>) return widen16(h, k);
  else return widen16_bf(_mm256_maskz_loadu_epi16(k, h));
}
template <class T>
RYXAPI_LANES_V4 inline __m512 widen(const uint16_t* h) {
  if constexpr (std::is_same_v<T, float16>) return widen16(h);
  else return widen16_bf(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h)));
}
template <class T>
RYXAPI_LANES_V4 inline __m256i narrow(__m512 v, Modes m) {
  if constexpr (std::is_same_v<T, float16>) return narrow16(v, m.f16_keep_subnormal);
  else return narrow16_bf(v, m.bf16_ties_away);
}
// 32 floats narrowed into one 64-byte line. For bfloat16 one two-source
// word permute picks the high halves of both rounded halves, in place of a
// shift and a narrowing of each and an insert. (A saturating pack of the
// shifted halves and a permute of its quarters was slower than those.)
template <class T>
RYXAPI_LANES_V4 inline __m512i narrow_pair(__m512 lo, __m512 hi, Modes m) {
  if constexpr (std::is_same_v<T, float16>) {
    return narrow32(lo, hi, m.f16_keep_subnormal);
  } else {
    // Word j of the line is word 2j + 1 of lo:hi.
    const __m512i odd = _mm512_set_epi32(
        0x003F003D, 0x003B0039, 0x00370035, 0x00330031, 0x002F002D, 0x002B0029, 0x00270025,
        0x00230021, 0x001F001D, 0x001B0019, 0x00170015, 0x00130011, 0x000F000D, 0x000B0009,
        0x00070005, 0x00030001);
    return _mm512_permutex2var_epi16(bf16_rounded_high(lo, m.bf16_ties_away), odd,
                                     bf16_rounded_high(hi, m.bf16_ties_away));
  }
}

}  // namespace
}  // namespace quarn::ryx::api::ops::v4

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
