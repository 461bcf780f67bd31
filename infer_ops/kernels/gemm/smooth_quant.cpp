#include "kernels/gemm/smooth_quant.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "kernels/common/half.h"
#include "kernels/common/pack_int8.h"
#include "kernels/common/quotient.h"
#include "kernels/quant/quant_rules.h"
#include "ryx/cpu_level.h"

namespace ryx3 {
namespace {

using kernel_detail::pack_int8_line;
using kernel_detail::quotient_16;
using kernel_detail::widen;
using quant::Spread;

// out[0, n) := in[0, n) widened to float.
template <class T>
INFER_OPS_MULTIVERSION void widen_all(const T* __restrict__ in, int64_t n,
                                      float* __restrict__ out) {
  for (int64_t j = 0; j < n; ++j) out[j] = widen(in[j]);
}

template <class T>
void widen_row(const T* in, int64_t n, float* out) {
  if constexpr (std::is_same_v<T, float16>) kernel_detail::widen_half_row(in, n, out);
  else if constexpr (std::is_same_v<T, float>) std::memcpy(out, in, size_t(n) * sizeof(float));
  else widen_all(in, n, out);
}

// 1e-30, the smallest scale a row can have; its bit pattern is 0x0DA24260.
constexpr float kScaleFloor = 1e-30f;
// Columns widened at a time when a row is too long to be kept whole, and
// rows that share one widening of the factors then.
constexpr int64_t kChunk = 2048;
constexpr int64_t kRowBlock = 8;
// Rows up to this many columns are kept whole in per-thread scratch: the row
// buffer then stays in the core's cache between the two passes, which is
// cheaper than computing the values twice.
constexpr int64_t kLongRow = 65536;

// What the value pass learns of a row: the bit pattern of its largest |v|
// (bit patterns of non-negative floats order like their values, so this is
// an integer maximum, which vectorises as it is; a NaN counts as 0 and never
// becomes the maximum) and whether it holds a NaN.
struct RowTop {
  uint32_t bits;
  uint32_t nan;
};
constexpr RowTop kNoValues{__builtin_bit_cast(uint32_t, kScaleFloor), 0};  // the floor, no NaN
static_assert(kNoValues.bits == 0x0DA24260u);

// One value folded into `top`: a NaN counts as 0.
inline void fold(float w, uint32_t& best, uint32_t& nan) {
  const uint32_t a = infer_ops::fp::bits(w) & 0x7FFFFFFFu;
  const uint32_t is_nan = uint32_t(a > 0x7F800000u);
  const uint32_t counted = a & (is_nan - 1u);
  best = best > counted ? best : counted;
  nan |= is_nan;
}

// out[j] := (x[j] + shift[j]) * smooth[j], each step rounded to float,
// folded into `top`.
template <class T, bool kShift>
INFER_OPS_MULTIVERSION RowTop row_values(const T* __restrict__ x, const float* __restrict__ shift,
                                         const float* __restrict__ smooth, int64_t n,
                                         float* __restrict__ out, RowTop top) {
  uint32_t best = top.bits, nan = top.nan;
  for (int64_t j = 0; j < n; ++j) {
    float w = widen(x[j]);
    if constexpr (kShift) w = w + shift[j];
    w = w * smooth[j];
    out[j] = w;
    fold(w, best, nan);
  }
  return {best, nan};
}

// Half precision has a conversion instruction on x86-64-v3 machines, which
// the compiler does not use on its own for vectors; there the value pass is
// written with it. It quiets a signalling NaN, which changes no output: a NaN
// never becomes a row's maximum and always codes 0.
template <bool kShift>
__attribute__((target("arch=x86-64-v3"))) inline RowTop half_values_v3(
    const float16* __restrict__ x, const float* __restrict__ shift,
    const float* __restrict__ smooth, int64_t n, float* __restrict__ out, RowTop top) {
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i infinity = _mm256_set1_epi32(0x7F800000);
  __m256i best = _mm256_set1_epi32(int32_t(top.bits));
  __m256i nan = _mm256_setzero_si256();
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + j)));
    if constexpr (kShift) v = _mm256_add_ps(v, _mm256_loadu_ps(shift + j));
    v = _mm256_mul_ps(v, _mm256_loadu_ps(smooth + j));
    _mm256_storeu_ps(out + j, v);
    const __m256i a = _mm256_and_si256(_mm256_castps_si256(v), magnitude);
    const __m256i is_nan = _mm256_cmpgt_epi32(a, infinity);  // a is below 2^31
    best = _mm256_max_epu32(best, _mm256_andnot_si256(is_nan, a));
    nan = _mm256_or_si256(nan, is_nan);
  }
  alignas(32) uint32_t lanes[8], flags[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), best);
  _mm256_store_si256(reinterpret_cast<__m256i*>(flags), nan);
  uint32_t b = top.bits, f = top.nan;
  for (int k = 0; k < 8; ++k) {
    b = lanes[k] > b ? lanes[k] : b;
    f |= flags[k] & 1u;
  }
  for (; j < n; ++j) {
    float w = widen(x[j]);
    if constexpr (kShift) w = w + shift[j];
    w = w * smooth[j];
    out[j] = w;
    fold(w, b, f);
  }
  return {b, f};
}

RowTop half_values_base(const float16* x, const float* shift, const float* smooth, int64_t n,
                        float* out, RowTop top) {
  return shift != nullptr ? row_values<float16, true>(x, shift, smooth, n, out, top)
                          : row_values<float16, false>(x, nullptr, smooth, n, out, top);
}
__attribute__((target("arch=x86-64-v3"))) RowTop half_values_on_v3(const float16* x,
                                                                   const float* shift,
                                                                   const float* smooth, int64_t n,
                                                                   float* out, RowTop top) {
  return shift != nullptr ? half_values_v3<true>(x, shift, smooth, n, out, top)
                          : half_values_v3<false>(x, nullptr, smooth, n, out, top);
}
RowTop half_values(const float16* x, const float* shift, const float* smooth, int64_t n,
                   float* out, RowTop top) {
  if (::ryx::cpu::runs_v3()) return half_values_on_v3(x, shift, smooth, n, out, top);
  return half_values_base(x, shift, smooth, n, out, top);
}

// The value pass and the codes for x86-64-v4 machines, 16 lanes a step and
// masked tails. On these the arithmetic costs less than moving the row
// through memory.
#define INFER_SQ_V4 __attribute__((target("arch=x86-64-v4")))

INFER_SQ_V4 inline __mmask16 first_lanes(int64_t count) {
  return count >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << count) - 1u);
}
INFER_SQ_V4 inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
INFER_SQ_V4 inline __m512 load16(const float16* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
INFER_SQ_V4 inline __m512 load16(const bfloat16* p) {
  const __m512i w = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  return _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
}
// Lanes outside k read nothing (no fault) and are 0.
INFER_SQ_V4 inline __m512 load16(const float* p, __mmask16 k) { return _mm512_maskz_loadu_ps(k, p); }
INFER_SQ_V4 inline __m512 load16(const float16* p, __mmask16 k) {
  return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(k, p));
}
INFER_SQ_V4 inline __m512 load16(const bfloat16* p, __mmask16 k) {
  const __m512i w = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(k, p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
}

// `top` raised to the largest of the patterns in `best`, which are the
// magnitudes of out[0, n): a pattern above the infinity's tells that the row
// holds a NaN, and out is then read again with NaN left out.
INFER_SQ_V4 inline RowTop folded_top(__m512i best, const float* out, int64_t n, RowTop top) {
  uint32_t b = uint32_t(_mm512_reduce_max_epu32(best));
  if (b > 0x7F800000u) {
    const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
    const __m512i infinity = _mm512_set1_epi32(0x7F800000);
    best = _mm512_setzero_si512();
    for (int64_t j = 0; j < n; j += 16) {
      const __mmask16 k = first_lanes(n - j);
      const __m512i a = _mm512_and_si512(_mm512_maskz_loadu_epi32(k, out + j), magnitude);
      best = _mm512_mask_max_epu32(best, _mm512_cmple_epu32_mask(a, infinity), best, a);
    }
    b = uint32_t(_mm512_reduce_max_epu32(best));
    top.nan = 1;
  }
  return {std::max(top.bits, b), top.nan};
}

// As row_values (the conversion quiets a signalling NaN, as half_values_v3's).
// The magnitudes' patterns are folded with no NaN test: a NaN's pattern is
// above the infinity's, so a row that holds one shows it at the end and only
// then is `out` read again with NaN left out. F: the factors' and offsets'
// type, widened here as they are read (exactly, as widen_row does).
template <class T, bool kShift, class F = float>
INFER_SQ_V4 RowTop values_v4(const T* x, const F* shift, const F* smooth, int64_t n, float* out,
                             RowTop top) {
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  __m512i best = _mm512_setzero_si512();
  int64_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m512 v = load16(x + j);
    if constexpr (kShift) v = _mm512_add_ps(v, load16(shift + j));
    v = _mm512_mul_ps(v, load16(smooth + j));
    _mm512_storeu_ps(out + j, v);
    best = _mm512_max_epu32(best, _mm512_and_si512(_mm512_castps_si512(v), magnitude));
  }
  if (j < n) {  // the tail under a mask; lanes past it are 0
    const __mmask16 k = first_lanes(n - j);
    __m512 v = load16(x + j, k);
    if constexpr (kShift) v = _mm512_add_ps(v, load16(shift + j, k));
    v = _mm512_mul_ps(v, load16(smooth + j, k));
    _mm512_mask_storeu_ps(out + j, k, v);
    best = _mm512_max_epu32(best, _mm512_and_si512(_mm512_castps_si512(v), magnitude));
  }
  return folded_top(best, out, n, top);
}

// values_v4 for two rows x0 and x1 at once, factors and offsets in the
// elements' type: each is widened once for both rows (the widening of
// half-precision vectors costs more than the rest of the pass), and each row
// gets the same steps as values_v4 gives it, so the same bits.
template <class T, bool kShift>
INFER_SQ_V4 void row_pair_values_v4(const T* x0, const T* x1, const T* shift, const T* smooth,
                                    int64_t n, float* out0, float* out1, RowTop top[2]) {
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  __m512i best0 = _mm512_setzero_si512(), best1 = _mm512_setzero_si512();
  int64_t j = 0;
  for (; j + 16 <= n; j += 16) {
    __m512 v0 = load16(x0 + j), v1 = load16(x1 + j);
    if constexpr (kShift) {
      const __m512 h = load16(shift + j);
      v0 = _mm512_add_ps(v0, h);
      v1 = _mm512_add_ps(v1, h);
    }
    const __m512 f = load16(smooth + j);
    v0 = _mm512_mul_ps(v0, f);
    v1 = _mm512_mul_ps(v1, f);
    _mm512_storeu_ps(out0 + j, v0);
    _mm512_storeu_ps(out1 + j, v1);
    best0 = _mm512_max_epu32(best0, _mm512_and_si512(_mm512_castps_si512(v0), magnitude));
    best1 = _mm512_max_epu32(best1, _mm512_and_si512(_mm512_castps_si512(v1), magnitude));
  }
  if (j < n) {  // the tail under a mask; lanes past it are 0
    const __mmask16 k = first_lanes(n - j);
    __m512 v0 = load16(x0 + j, k), v1 = load16(x1 + j, k);
    if constexpr (kShift) {
      const __m512 h = load16(shift + j, k);
      v0 = _mm512_add_ps(v0, h);
      v1 = _mm512_add_ps(v1, h);
    }
    const __m512 f = load16(smooth + j, k);
    v0 = _mm512_mul_ps(v0, f);
    v1 = _mm512_mul_ps(v1, f);
    _mm512_mask_storeu_ps(out0 + j, k, v0);
    _mm512_mask_storeu_ps(out1 + j, k, v1);
    best0 = _mm512_max_epu32(best0, _mm512_and_si512(_mm512_castps_si512(v0), magnitude));
    best1 = _mm512_max_epu32(best1, _mm512_and_si512(_mm512_castps_si512(v1), magnitude));
  }
  top[0] = folded_top(best0, out0, n, kNoValues);
  top[1] = folded_top(best1, out1, n, kNoValues);
}

// As row_codes, before the clamp: the truncation of v / s plus just below
// one half with the quotient's sign. A NaN quotient gives the integer
// indefinite. kReciprocal: v / s from vr = 1 / s and one fused correction
// step, the division's bits for s at or above the step's floor (quotient.h)
// at about half the cost.
template <bool kReciprocal>
INFER_SQ_V4 inline __m512i codes16_v4(__m512 v, __m512 vs, __m512 vr) {
  const __m512 q = kReciprocal ? quotient_16(v, vs, vr) : _mm512_div_ps(v, vs);
  // (q & sign) | just below one half.
  const __m512 bias = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(
      _mm512_castps_si512(q), _mm512_set1_epi32(int32_t(0x80000000u)),
      _mm512_castps_si512(_mm512_set1_ps(0x1.fffffep-2f)), 0xEA));
  return _mm512_cvttps_epi32(_mm512_add_ps(q, bias));
}

// The codes of a row whose scale is infinite, as row_codes_unbounded: an
// infinity codes +-127 with its sign, every other value 0.
INFER_SQ_V4 inline __m512i unbounded16_v4(__m512 v) {
  const __m512i w = _mm512_castps_si512(v);
  const __mmask16 up = _mm512_cmpeq_epi32_mask(w, _mm512_set1_epi32(0x7F800000));
  const __mmask16 down = _mm512_cmpeq_epi32_mask(w, _mm512_set1_epi32(int32_t(0xFF800000u)));
  return _mm512_mask_mov_epi32(_mm512_maskz_mov_epi32(up, _mm512_set1_epi32(127)), down,
                               _mm512_set1_epi32(-127));
}

// The integers of 16 values: codes16_v4's, or kUnbounded unbounded16_v4's.
template <bool kReciprocal, bool kUnbounded>
INFER_SQ_V4 inline __m512i lanes16_v4(__m512 v, __m512 vs, __m512 vr) {
  if constexpr (kUnbounded) return unbounded16_v4(v);
  else return codes16_v4<kReciprocal>(v, vs, vr);
}

// The 64 codes of 64 integers: saturated to [-128, 127] by the packing, then
// clamped to -127 from below; kNaN: the indefinite (a NaN quotient, the only
// source of -128 after saturation, as every other |v / s| is at most a hair
// above 127) codes 0.
template <bool kNaN>
INFER_SQ_V4 inline __m512i finish64(__m512i bytes) {
  if constexpr (kNaN)
    bytes = _mm512_mask_mov_epi8(bytes, _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(-128)),
                                 _mm512_setzero_si512());
  return _mm512_max_epi8(bytes, _mm512_set1_epi8(-127));
}

// Codes [j, end) 16 at a time under a mask.
template <bool kNaN, bool kReciprocal, bool kUnbounded>
INFER_SQ_V4 void codes_masked_v4(const float* v, int64_t j, int64_t end, __m512 vs, __m512 vr,
                                 int8_t* y) {
  const __m512i z = _mm512_setzero_si512();
  for (; j < end; j += 16) {
    const __mmask16 k = first_lanes(end - j);
    const __m512i c =
        lanes16_v4<kReciprocal, kUnbounded>(_mm512_maskz_loadu_ps(k, v + j), vs, vr);
    _mm_mask_storeu_epi8(y + j, k,
                         _mm512_castsi512_si128(finish64<kNaN>(pack_int8_line(c, z, z, z))));
  }
}

// As row_codes: round half away from zero of v / s, +-127; kNaN: a NaN
// quotient codes 0. With `stream` y's whole cache lines bypass the caches;
// `ahead` (when given) holds n elements of ahead_size bytes read next,
// fetched on the way. kUnbounded: the row's scale is infinite (s unused).
template <bool kNaN, bool kReciprocal, bool kUnbounded = false>
INFER_SQ_V4 void codes_v4(const float* v, int64_t n, float s, int8_t* y, bool stream,
                          const char* ahead, int64_t ahead_size) {
  const __m512 vs = _mm512_set1_ps(s);
  const __m512 vr = _mm512_set1_ps(1.0f / s);
  int64_t j = 0;
  if (stream) {  // up to y's first line boundary through the cache
    j = std::min<int64_t>(n, (64 - int64_t(reinterpret_cast<uintptr_t>(y) % 64)) % 64);
    codes_masked_v4<kNaN, kReciprocal, kUnbounded>(v, 0, j, vs, vr, y);
  }
  for (; j + 64 <= n; j += 64) {
    if (ahead != nullptr)
      for (int64_t b = 0; b < 64 * ahead_size; b += 64)
        _mm_prefetch(ahead + j * ahead_size + b, _MM_HINT_T0);
    const __m512i out = finish64<kNaN>(
        pack_int8_line(lanes16_v4<kReciprocal, kUnbounded>(_mm512_loadu_ps(v + j), vs, vr),
                       lanes16_v4<kReciprocal, kUnbounded>(_mm512_loadu_ps(v + j + 16), vs, vr),
                       lanes16_v4<kReciprocal, kUnbounded>(_mm512_loadu_ps(v + j + 32), vs, vr),
                       lanes16_v4<kReciprocal, kUnbounded>(_mm512_loadu_ps(v + j + 48), vs, vr)));
    if (stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(y + j), out);
    else _mm512_storeu_si512(y + j, out);
  }
  codes_masked_v4<kNaN, kReciprocal, kUnbounded>(v, j, n, vs, vr, y);
}

#undef INFER_SQ_V4

bool runs_v4() {
  static const bool yes = ::ryx::cpu::runs_v4();
  return yes;
}

template <class T, bool kShift>
RowTop values_of(const T* x, const float* shift, const float* smooth, int64_t n, float* row,
                 RowTop top) {
  if (runs_v4()) return values_v4<T, kShift>(x, shift, smooth, n, row, top);
  if constexpr (std::is_same_v<T, float16>)
    return half_values(x, kShift ? shift : nullptr, smooth, n, row, top);
  else
    return row_values<T, kShift>(x, shift, smooth, n, row, top);
}

// Codes of a row whose scale is finite: round half away from zero of v / s.
// Every value but a NaN is then finite with |v| <= amax, so |v / s| is at
// most a hair above 127 and the truncation below is always defined; adding
// the float just below one half with the quotient's sign before truncating
// rounds half away from zero exactly (just below, so that 0.5 - ulp does not
// round up). kNaN: the row holds NaN, whose quotient is NaN and codes 0 (its
// bits are cleared to +0 first, in integer steps, so the loop still
// vectorises).
template <bool kNaN>
INFER_OPS_MULTIVERSION void row_codes(const float* __restrict__ v, int64_t n, float s,
                                      int8_t* __restrict__ y) {
  for (int64_t j = 0; j < n; ++j) {
    float q = v[j] / s;
    if constexpr (kNaN) {
      const uint32_t b = infer_ops::fp::bits(q);
      q = infer_ops::fp::from_bits(b & (uint32_t((b & 0x7FFFFFFFu) > 0x7F800000u) - 1u));
    }
    int32_t c = int32_t(q + std::copysign(0x1.fffffep-2f, q));
    c = c > 127 ? 127 : c;
    c = c < -127 ? -127 : c;
    y[j] = int8_t(c);
  }
}

// Codes of a row whose scale is infinite: every finite value's quotient is
// +-0, an infinity's is NaN and codes +-127 with its sign, a NaN codes 0.
INFER_OPS_MULTIVERSION void row_codes_unbounded(const float* __restrict__ v, int64_t n,
                                                int8_t* __restrict__ y) {
  for (int64_t j = 0; j < n; ++j) {
    const uint32_t w = infer_ops::fp::bits(v[j]);
    y[j] = int8_t(127 * (int32_t(w == 0x7F800000u) - int32_t(w == 0xFF800000u)));
  }
}

// With `stream` the codes may bypass the caches (the invocation then ends
// with an sfence); `ahead` as for codes_v4.
void codes(const float* v, int64_t n, const RowTop& top, float s, int8_t* y, bool stream = false,
           const char* ahead = nullptr, int64_t ahead_size = 0) {
  if (top.bits >= 0x7F800000u) {
    // Streamed and fetching ahead as the other rows' codes, so that a row
    // holding an infinity does not read y's lines it replaces.
    if (runs_v4()) codes_v4<false, false, true>(v, n, s, y, stream, ahead, ahead_size);
    else row_codes_unbounded(v, n, y);
  } else if (runs_v4()) {
    // s is amax / 127 with amax >= 1e-30: finite and normal.
    const bool reciprocal = s >= kernel_detail::kReciprocalDivisorFloor;
    if (top.nan != 0 && reciprocal) codes_v4<true, true>(v, n, s, y, stream, ahead, ahead_size);
    else if (top.nan != 0) codes_v4<true, false>(v, n, s, y, stream, ahead, ahead_size);
    else if (reciprocal) codes_v4<false, true>(v, n, s, y, stream, ahead, ahead_size);
    else codes_v4<false, false>(v, n, s, y, stream, ahead, ahead_size);
  } else if (top.nan != 0) {
    row_codes<true>(v, n, s, y);
  } else {
    row_codes<false>(v, n, s, y);
  }
}

// Rows [r0, r1) computed once each into `row`, with the factors and offsets
// widened once for all of them; codes of columns [c0, c1). `row`, `factors`
// and `offsets` hold n floats each.
// On x86-64-v4 machines the factors and offsets are read in their own type
// and widened in the value pass, not copied as floats first: an invocation
// often has a row or two, whose factors it would widen for nothing else, and
// two float copies beside the row buffer crowd the first-level cache (the
// offsets' copy cost as much as the rest of the pass; with 21 rows of 4096
// to an invocation the copies were still slower). Rows go through the value
// pass in pairs instead, which widens each factor and offset once for two
// rows, `factors` holding the second row's values.
template <class T, bool kShift>
void whole_rows(const T* x, const T* shift, const T* smooth, int8_t* y, float* scale_max,
                int64_t n, int64_t r0, int64_t r1, int64_t c0, int64_t c1, bool writes_scale,
                bool stream, float* row, float* factors, float* offsets) {
  const bool v4 = runs_v4();
  if (!v4) {
    widen_row(smooth, n, factors);
    if constexpr (kShift) widen_row(shift, n, offsets);
  }
  int64_t r = r0;
  if (v4) {
    // Rows in pairs, the second in `factors` (unused here): the pair's
    // values in one pass, then each row's codes, during which the row read
    // in its place in the next pair is fetched.
    for (; r + 2 <= r1; r += 2) {
      RowTop top[2];
      float* const values[2] = {row, factors};
      row_pair_values_v4<T, kShift>(x + r * n, x + (r + 1) * n, shift, smooth, n, row, factors,
                                    top);
      for (int64_t i = 0; i < 2; ++i) {
        const float amax = infer_ops::fp::from_bits(top[i].bits);
        if (writes_scale) scale_max[r + i] = amax;
        const int64_t later = r + 2 + i;
        const char* next =
            later < r1 ? reinterpret_cast<const char*>(x + later * n + c0) : nullptr;
        codes(values[i] + c0, c1 - c0, top[i], amax / 127.0f, y + (r + i) * n + c0, stream, next,
              sizeof(T));
      }
    }
  }
  for (; r < r1; ++r) {
    const RowTop top = v4 ? values_v4<T, kShift, T>(x + r * n, shift, smooth, n, row, kNoValues)
                          : values_of<T, kShift>(x + r * n, offsets, factors, n, row, kNoValues);
    const float amax = infer_ops::fp::from_bits(top.bits);
    if (writes_scale) scale_max[r] = amax;
    // The next row is read right after: fetched while this one is coded.
    const char* next = r + 1 < r1 ? reinterpret_cast<const char*>(x + (r + 1) * n + c0) : nullptr;
    codes(row + c0, c1 - c0, top, amax / 127.0f, y + r * n + c0, stream, next, sizeof(T));
  }
  if (stream) _mm_sfence();
}

// Per-thread scratch for rows too long for the stack, grown on demand and
// kept for the thread's life; null when no memory is left (the caller then
// takes the chunked path).
float* thread_scratch(size_t floats) {
  struct Scratch {
    float* p = nullptr;
    size_t n = 0;
    ~Scratch() { std::free(p); }
  };
  thread_local Scratch s;
  if (s.n < floats) {
    float* q = static_cast<float*>(std::malloc(floats * sizeof(float)));
    if (q == nullptr) return nullptr;
    std::free(s.p);
    s.p = q;
    s.n = floats;
  }
  return s.p;
}

// The body every smooth quantisation kernel shares. H > 0: rows of at most H
// columns that one invocation handles alone are staged in an H-float buffer.
template <class T, bool kShift, int H, Spread S>
void smooth_quant_rows(const T* x, const T* shift, const T* smooth, int8_t* y, float* scale_max,
                       int64_t m, int64_t n) {
  // Rows are dealt as the row quantisers deal theirs (quant::my_work): a
  // busy invocation gets at least 64 KiB of input, a row is shared by a few
  // cores when rows are fewer than invocations, the idle tail of a launch of
  // few rows is declared; whole cache lines of y per core.
  const quant::Work w = quant::my_work(S, m, n, 64, n * int64_t(sizeof(T)));
  // Invocations without rows stop before widening the factors for nothing.
  if (w.r0 >= w.r1 || (w.c0 >= w.c1 && !w.lead)) return;
  const int64_t r0 = w.r0, r1 = w.r1, c0 = w.c0, c1 = w.c1;
  // Large outputs bypass the caches: nothing reads them before the kernel
  // ends, and an ordinary store would first read each line it replaces.
  const bool stream = m * n >= quant::kStreamBytes;

  if (H > 0 && n <= H) {
    // Rows of at most H columns are staged on the stack.
    constexpr int64_t kFit = H > 0 ? H : 1;
    alignas(64) float row[kFit];
    alignas(64) float factors[kFit];
    alignas(64) float offsets[kShift ? kFit : 1];
    whole_rows<T, kShift>(x, shift, smooth, y, scale_max, n, r0, r1, c0, c1, w.lead, stream, row,
                          factors, offsets);
    return;
  }
  if (n <= kLongRow) {
    if (float* buffer = thread_scratch(3 * size_t(n))) {
      whole_rows<T, kShift>(x, shift, smooth, y, scale_max, n, r0, r1, c0, c1, w.lead, stream,
                            buffer,
                            buffer + n, buffer + 2 * n);
      return;
    }
  }

  // Longer rows go in blocks of rows and chunks of columns, twice: once for
  // the rows' maxima, once for the codes of this invocation's columns. Each
  // chunk of factors and offsets is widened once per block of rows.
  alignas(64) float row[kChunk];
  alignas(64) float factors[kChunk];
  alignas(64) float offsets[kShift ? kChunk : 1];
  for (int64_t b = r0; b < r1; b += kRowBlock) {
    const int64_t rows = std::min(kRowBlock, r1 - b);
    RowTop top[kRowBlock];
    for (int64_t i = 0; i < rows; ++i) top[i] = kNoValues;
    for (int64_t j = 0; j < n; j += kChunk) {
      const int64_t len = std::min(kChunk, n - j);
      widen_row(smooth + j, len, factors);
      if constexpr (kShift) widen_row(shift + j, len, offsets);
      for (int64_t i = 0; i < rows; ++i) {
        top[i] = values_of<T, kShift>(x + (b + i) * n + j, offsets, factors, len, row, top[i]);
      }
    }
    float step[kRowBlock];
    for (int64_t i = 0; i < rows; ++i) {
      const float amax = infer_ops::fp::from_bits(top[i].bits);
      if (w.lead) scale_max[b + i] = amax;
      step[i] = amax / 127.0f;
    }
    for (int64_t j = c0; j < c1; j += kChunk) {
      const int64_t len = std::min(kChunk, c1 - j);
      widen_row(smooth + j, len, factors);
      if constexpr (kShift) widen_row(shift + j, len, offsets);
      for (int64_t i = 0; i < rows; ++i) {
        values_of<T, kShift>(x + (b + i) * n + j, offsets, factors, len, row, kNoValues);
        codes(row, len, top[i], step[i], y + (b + i) * n + j, stream);
      }
    }
  }
  if (stream) _mm_sfence();
}

}  // namespace

template <class T, int H, int K>
void infer_smooth_quant_bigm<T, H, K>::run(const T* x, const T* shift, const T* smooth, int8_t* y,
                                           float* scale_max, int64_t m, int64_t n) {
  smooth_quant_rows<T, true, H, Spread::kRows>(x, shift, smooth, y, scale_max, m, n);
}
template <class T>
void infer_smooth_quant_smallm<T>::run(const T* x, const T* shift, const T* smooth, int8_t* y,
                                       float* scale_max, int64_t m, int64_t n) {
  smooth_quant_rows<T, true, 24576, Spread::kClusters>(x, shift, smooth, y, scale_max, m, n);
}
template <class T>
void infer_smooth_quant<T>::run(const T* x, const T* shift, const T* smooth, int8_t* y,
                                float* scale_max, int64_t m, int64_t n) {
  smooth_quant_rows<T, true, 0, Spread::kAuto>(x, shift, smooth, y, scale_max, m, n);
}
template <class T, int H, int K>
void infer_smooth_quant_ns_bigm<T, H, K>::run(const T* x, const T* smooth, int8_t* y,
                                              float* scale_max, int64_t m, int64_t n) {
  smooth_quant_rows<T, false, H, Spread::kRows>(x, nullptr, smooth, y, scale_max, m, n);
}
template <class T>
void infer_smooth_quant_ns_smallm<T>::run(const T* x, const T* smooth, int8_t* y,
                                          float* scale_max, int64_t m, int64_t n) {
  smooth_quant_rows<T, false, 24576, Spread::kClusters>(x, nullptr, smooth, y, scale_max, m, n);
}
template <class T>
void infer_smooth_quant_ns<T>::run(const T* x, const T* smooth, int8_t* y, float* scale_max,
                                   int64_t m, int64_t n) {
  smooth_quant_rows<T, false, 0, Spread::kAuto>(x, nullptr, smooth, y, scale_max, m, n);
}
// B: rows of at most 8192 columns in whole 32-column tiles are staged in a
// row buffer; other rows are computed twice.
template <class T, bool B>
void infer_smooth_quant_qtu<T, B>::run(const T* x, const T* shift, const T* smooth, int8_t* y,
                                       float* scale_max, int64_t m, int64_t n) {
  constexpr int H = B ? 8192 : 0;
  if (shift != nullptr)
    smooth_quant_rows<T, true, H, Spread::kAuto>(x, shift, smooth, y, scale_max, m, n);
  else
    smooth_quant_rows<T, false, H, Spread::kAuto>(x, nullptr, smooth, y, scale_max, m, n);
}
template <class T, bool B>
void infer_smooth_quant_ns_qtu<T, B>::run(const T* x, const T*, const T* smooth, int8_t* y,
                                          float* scale_max, int64_t m, int64_t n) {
  constexpr int H = B ? 8192 : 0;
  smooth_quant_rows<T, false, H, Spread::kAuto>(x, nullptr, smooth, y, scale_max, m, n);
}

// Launch stubs, for `long` and for `long long` sizes.
template <class T, int H, int K>
int __device_stub__infer_smooth_quant_bigm(const T* x, const T* shift, const T* smooth, int8_t* y,
                                           float* scale_max, long m, long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_bigm<T, H, K>>(x, shift, smooth, y,
                                                                      scale_max, m, n);
}
template <class T, int H, int K>
int __device_stub__infer_smooth_quant_bigm(const T* x, const T* shift, const T* smooth, int8_t* y,
                                           float* scale_max, long long m, long long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_bigm<T, H, K>>(x, shift, smooth, y,
                                                                      scale_max, m, n);
}
template <class T>
int __device_stub__infer_smooth_quant_smallm(const T* x, const T* shift, const T* smooth,
                                             int8_t* y, float* scale_max, long m, long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_smallm<T>>(x, shift, smooth, y, scale_max,
                                                                  m, n);
}
template <class T>
int __device_stub__infer_smooth_quant_smallm(const T* x, const T* shift, const T* smooth,
                                             int8_t* y, float* scale_max, long long m,
                                             long long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_smallm<T>>(x, shift, smooth, y, scale_max,
                                                                  m, n);
}
template <class T>
int __device_stub__infer_smooth_quant(const T* x, const T* shift, const T* smooth, int8_t* y,
                                      float* scale_max, long m, long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant<T>>(x, shift, smooth, y, scale_max, m, n);
}
template <class T>
int __device_stub__infer_smooth_quant(const T* x, const T* shift, const T* smooth, int8_t* y,
                                      float* scale_max, long long m, long long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant<T>>(x, shift, smooth, y, scale_max, m, n);
}
template <class T, int H, int K>
int __device_stub__infer_smooth_quant_ns_bigm(const T* x, const T* smooth, int8_t* y,
                                              float* scale_max, long m, long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_ns_bigm<T, H, K>>(x, smooth, y, scale_max,
                                                                         m, n);
}
template <class T, int H, int K>
int __device_stub__infer_smooth_quant_ns_bigm(const T* x, const T* smooth, int8_t* y,
                                              float* scale_max, long long m, long long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_ns_bigm<T, H, K>>(x, smooth, y, scale_max,
                                                                         m, n);
}
template <class T>
int __device_stub__infer_smooth_quant_ns_smallm(const T* x, const T* smooth, int8_t* y,
                                                float* scale_max, long m, long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_ns_smallm<T>>(x, smooth, y, scale_max, m,
                                                                     n);
}
template <class T>
int __device_stub__infer_smooth_quant_ns_smallm(const T* x, const T* smooth, int8_t* y,
                                                float* scale_max, long long m, long long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_ns_smallm<T>>(x, smooth, y, scale_max, m,
                                                                     n);
}
template <class T>
int __device_stub__infer_smooth_quant_ns(const T* x, const T* smooth, int8_t* y, float* scale_max,
                                         long m, long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_ns<T>>(x, smooth, y, scale_max, m, n);
}
template <class T>
int __device_stub__infer_smooth_quant_ns(const T* x, const T* smooth, int8_t* y, float* scale_max,
                                         long long m, long long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_ns<T>>(x, smooth, y, scale_max, m, n);
}
template <class T, bool B>
int __device_stub__infer_smooth_quant_qtu(const T* x, const T* shift, const T* smooth, int8_t* y,
                                          float* scale_max, long m, long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_qtu<T, B>>(x, shift, smooth, y, scale_max,
                                                                  m, n);
}
template <class T, bool B>
int __device_stub__infer_smooth_quant_qtu(const T* x, const T* shift, const T* smooth, int8_t* y,
                                          float* scale_max, long long m, long long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_qtu<T, B>>(x, shift, smooth, y, scale_max,
                                                                  m, n);
}
template <class T, bool B>
int __device_stub__infer_smooth_quant_ns_qtu(const T* x, const T* shift, const T* smooth,
                                             int8_t* y, float* scale_max, long m, long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_ns_qtu<T, B>>(x, shift, smooth, y,
                                                                     scale_max, m, n);
}
template <class T, bool B>
int __device_stub__infer_smooth_quant_ns_qtu(const T* x, const T* shift, const T* smooth,
                                             int8_t* y, float* scale_max, long long m,
                                             long long n) {
  return infer_ops::fw::kernel_stub<infer_smooth_quant_ns_qtu<T, B>>(x, shift, smooth, y,
                                                                     scale_max, m, n);
}

// Every argument is an 8-byte value at offsets 0, 8, 16, ...
template <class K, size_t... I>
constexpr bool eight_byte_slots(std::index_sequence<I...>) {
  using L = ryx::kernel::layout<ryx::kernel::params_of<K>>;
  return ((L::offsets[I] == 8 * I) && ...) && L::size == 8 * sizeof...(I);
}
static_assert(eight_byte_slots<infer_smooth_quant_bigm<float16, 1536, 1>>(std::make_index_sequence<7>{}));
static_assert(eight_byte_slots<infer_smooth_quant_ns_bigm<bfloat16, 24576, 16>>(std::make_index_sequence<6>{}));
static_assert(eight_byte_slots<infer_smooth_quant_qtu<float, true>>(std::make_index_sequence<7>{}));
static_assert(eight_byte_slots<infer_smooth_quant_ns_qtu<bfloat16, false>>(std::make_index_sequence<7>{}));

}  // namespace ryx3

// One descriptor and two exported stubs per kernel.
#define INFER_SQ_SHIFT_T(T, I) \
  const T*, const T*, const T*, int8_t*, float*, I, I
#define INFER_SQ_NS_T(T, I) const T*, const T*, int8_t*, float*, I, I

#define INFER_SQ_CLUSTER_FAMILY(T)                                                          \
  INFER_SQ_BIGM(T, 1536, 1)                                                                 \
  INFER_SQ_BIGM(T, 6144, 4)                                                                 \
  INFER_SQ_BIGM(T, 12288, 8)                                                                \
  INFER_SQ_BIGM(T, 24576, 16)                                                               \
  RYX_KERNEL(0, ryx3::infer_smooth_quant_smallm<T>)                                         \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_smallm<T>(          \
      INFER_SQ_SHIFT_T(T, long));                                                           \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_smallm<T>(          \
      INFER_SQ_SHIFT_T(T, long long));                                                      \
  RYX_KERNEL(0, ryx3::infer_smooth_quant<T>)                                                \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant<T>(                 \
      INFER_SQ_SHIFT_T(T, long));                                                           \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant<T>(                 \
      INFER_SQ_SHIFT_T(T, long long));                                                      \
  RYX_KERNEL(0, ryx3::infer_smooth_quant_ns_smallm<T>)                                      \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_ns_smallm<T>(       \
      INFER_SQ_NS_T(T, long));                                                              \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_ns_smallm<T>(       \
      INFER_SQ_NS_T(T, long long));                                                         \
  RYX_KERNEL(0, ryx3::infer_smooth_quant_ns<T>)                                             \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_ns<T>(              \
      INFER_SQ_NS_T(T, long));                                                              \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_ns<T>(              \
      INFER_SQ_NS_T(T, long long));

#define INFER_SQ_BIGM(T, H, K)                                                              \
  RYX_KERNEL(0, ryx3::infer_smooth_quant_bigm<T, H, K>)                                     \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_bigm<T, H, K>(      \
      INFER_SQ_SHIFT_T(T, long));                                                           \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_bigm<T, H, K>(      \
      INFER_SQ_SHIFT_T(T, long long));                                                      \
  RYX_KERNEL(0, ryx3::infer_smooth_quant_ns_bigm<T, H, K>)                                  \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_ns_bigm<T, H, K>(   \
      INFER_SQ_NS_T(T, long));                                                              \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_ns_bigm<T, H, K>(   \
      INFER_SQ_NS_T(T, long long));

#define INFER_SQ_QTU(T, B)                                                                  \
  RYX_KERNEL(1, ryx3::infer_smooth_quant_qtu<T, B>)                                         \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_qtu<T, B>(          \
      INFER_SQ_SHIFT_T(T, long));                                                           \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_qtu<T, B>(          \
      INFER_SQ_SHIFT_T(T, long long));                                                      \
  RYX_KERNEL(1, ryx3::infer_smooth_quant_ns_qtu<T, B>)                                      \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_ns_qtu<T, B>(       \
      INFER_SQ_SHIFT_T(T, long));                                                           \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_smooth_quant_ns_qtu<T, B>(       \
      INFER_SQ_SHIFT_T(T, long long));

INFER_SQ_CLUSTER_FAMILY(float16)
INFER_SQ_CLUSTER_FAMILY(bfloat16)
INFER_SQ_QTU(float16, true)
INFER_SQ_QTU(float16, false)
INFER_SQ_QTU(bfloat16, true)
INFER_SQ_QTU(bfloat16, false)
INFER_SQ_QTU(float, true)
INFER_SQ_QTU(float, false)
