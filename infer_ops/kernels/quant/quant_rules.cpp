#include "kernels/quant/quant_rules.h"

// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "framework/launch.h"
#include "kernels/common/half.h"
#include "kernels/common/pack_int8.h"
#include "kernels/common/prefetch.h"
#include "ryx/cpu_level.h"

namespace ryx3::quant {
namespace {

using infer_ops::fp::bits;
using infer_ops::fp::from_bits;
using kernel_detail::pack_int8_line;
using kernel_detail::select;
using kernel_detail::widen;

// Adding and taking away 1.5 * 2^23 leaves a float of magnitude below 2^22
// rounded to the nearest integer, ties to even (the default rounding mode);
// the compiler may not fold the pair away without fast-math.
constexpr float kRoundMagic = 0x1.8p23f;

// Elements coded at a time: codes are formed on the stack and then stored,
// through the cache or past it.
constexpr int64_t kBlock = 2048;

// Bit patterns of |v| with NaN counted as 0: the largest and the limit
// above which a pattern is a NaN.
template <class T>
struct Magnitude;
template <>
struct Magnitude<float16> {
  using U = uint16_t;
  static constexpr U kMask = 0x7FFF, kInf = 0x7C00;
  static U of(float16 v) { return v.x; }
  static float value(U b) { return widen(float16(b, float16::from_bits())); }
};
template <>
struct Magnitude<bfloat16> {
  using U = uint16_t;
  static constexpr U kMask = 0x7FFF, kInf = 0x7F80;
  static U of(bfloat16 v) { return v.x; }
  static float value(U b) { return from_bits(uint32_t(b) << 16); }
};
template <>
struct Magnitude<float> {
  using U = uint32_t;
  static constexpr U kMask = 0x7FFFFFFFu, kInf = 0x7F800000u;
  static U of(float v) { return bits(v); }
  static float value(U b) { return from_bits(b); }
};

template <class T>
INFER_OPS_MULTIVERSION typename Magnitude<T>::U largest_magnitude(const T* __restrict__ x,
                                                                  int64_t n) {
  using M = Magnitude<T>;
  using U = typename M::U;
  U best = 0;
  for (int64_t j = 0; j < n; ++j) {
    const U a = U(M::of(x[j]) & M::kMask);
    // A NaN counts as 0; a mask rather than a select keeps the maximum a
    // reduction the vectoriser knows.
    best = std::max(best, U(a & U(0u - U(a <= M::kInf))));
  }
  return best;
}

// Clamps and selects are written on bit patterns: float comparisons with
// their NaN rules would keep the loops from being vectorised.
constexpr uint32_t kSign = 0x80000000u, kAbs = 0x7FFFFFFFu, kInf = 0x7F800000u;
constexpr uint32_t kMinNormal = 0x00800000u;
constexpr uint32_t k127 = 0x42FE0000u, k7 = 0x40E00000u, k8 = 0x41000000u;

// The int8 rule with a finite factor s = 127 / max (max neither NaN nor
// subnormal, so s may be 0 but not infinite): a NaN element counts as the
// infinity of its sign, a subnormal one as 0; s * v is clamped to +-127 and
// rounded to even; a NaN product (0 times an infinity) codes 127.
template <class T>
INFER_OPS_MULTIVERSION void codes_scaled(const T* __restrict__ x, int64_t n, float s,
                                         int8_t* __restrict__ y) {
  for (int64_t j = 0; j < n; ++j) {
    const uint32_t b = bits(widen(x[j]));
    const uint32_t a = b & kAbs;
    uint32_t v = select(a < kMinNormal, 0u, b);
    v = select(a > kInf, (b & kSign) | kInf, v);
    const uint32_t c = bits(s * from_bits(v));
    const uint32_t ca = c & kAbs;
    uint32_t q = select(ca > k127, (c & kSign) | k127, c);
    q = select(ca > kInf, k127, q);
    const float r = (from_bits(q) + kRoundMagic) - kRoundMagic;
    y[j] = int8_t(int32_t(r));
  }
}

// The int8 rule with an infinite factor (max zero or subnormal): -127 for a
// negative element that is not subnormal (NaN with its sign bit included),
// 127 for every other.
template <class T>
INFER_OPS_MULTIVERSION void codes_by_sign(const T* __restrict__ x, int64_t n,
                                          int8_t* __restrict__ y) {
  for (int64_t j = 0; j < n; ++j) {
    const uint32_t b = bits(widen(x[j]));
    const uint32_t negative = (b >> 31) & uint32_t((b & kAbs) >= kMinNormal);
    y[j] = int8_t(127 - 254 * int32_t(negative));
  }
}

// One int4 code per element (in the low four bits of a byte).
template <class T>
INFER_OPS_MULTIVERSION void int4_unpacked(const T* __restrict__ x, int64_t n, float c,
                                          uint8_t* __restrict__ q) {
  for (int64_t j = 0; j < n; ++j) {
    const uint32_t w = bits(widen(x[j]) * c);
    const uint32_t a = w & kAbs;
    const uint32_t nan = uint32_t(a > kInf);
    // w < -8 gives -8, w > 7 gives 7; a NaN stays.
    uint32_t b = select((w >> 31) != 0 && a > k8 && !nan, kSign | k8, w);
    b = select((w >> 31) == 0 && a > k7 && !nan, k7, b);
    // The nearest half-precision value (ties to even) of a w in [-8, 7]: its
    // mantissa cut to 10 bits. Below the half-precision normal range the cut
    // differs from the true rounding, but both are below one half and give
    // the code 0.
    const float h = from_bits((b + 0x0FFFu + ((b >> 13) & 1u)) & 0xFFFFE000u);
    // A NaN is replaced before the conversion, which is undefined for it.
    const float r = nan ? 0.0f : (h + kRoundMagic) - kRoundMagic;
    q[j] = uint8_t(uint32_t(int32_t(r)) & 0xFu);
  }
}

INFER_OPS_MULTIVERSION void pack_pairs(const uint8_t* __restrict__ q, int64_t pairs,
                                       uint8_t* __restrict__ y) {
  for (int64_t k = 0; k < pairs; ++k) y[k] = uint8_t(q[2 * k] | (q[2 * k + 1] << 4));
}

// The same rules by hand for x86-64-v3 machines, 32 elements a step (the
// rest by the portable loops). The conversion instructions round to nearest
// even, as the rules do.
#define INFER_QUANT_V3 __attribute__((target("avx2,f16c")))

INFER_QUANT_V3 inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
INFER_QUANT_V3 inline __m256 load8(const float16* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
INFER_QUANT_V3 inline __m256 load8(const bfloat16* p) {
  const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}

// Four vectors of eight int32 in [-128, 255] as 32 bytes in element order.
INFER_QUANT_V3 inline __m256i pack_bytes(const __m256i q[4]) {
  const __m256i b =
      _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
  return _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The int8 rule for 0 < s <= 2^125: no sanitising is needed, as a subnormal
// element's product is then below one half and codes 0, and a product is
// NaN only for a NaN element, which codes +-127 by its own sign.
template <class T>
INFER_QUANT_V3 void codes_scaled_v3(const T* x, int64_t n, float s, int8_t* y) {
  const __m256 vs = _mm256_set1_ps(s), hi = _mm256_set1_ps(127.0f), lo = _mm256_set1_ps(-127.0f);
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(int32_t(kSign)));
  int64_t j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
      const __m256 v = load8(x + j + 8 * k);
      // max and min return their second operand for a NaN: it stays NaN.
      __m256 c = _mm256_min_ps(hi, _mm256_max_ps(lo, _mm256_mul_ps(vs, v)));
      const __m256 nan = _mm256_cmp_ps(c, c, _CMP_UNORD_Q);
      c = _mm256_blendv_ps(c, _mm256_or_ps(_mm256_and_ps(v, sign), hi), nan);
      q[k] = _mm256_cvtps_epi32(c);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + j), pack_bytes(q));
  }
  codes_scaled(x + j, n - j, s, y + j);
}

// The int4 rule for any factor: the clamps keep a NaN (second operands),
// the half-precision round trip is the rule's rounding, and the integer
// conversion of a NaN gives 0x80000000, whose low four bits are the code 0.
template <class T>
INFER_QUANT_V3 void int4_pairs_v3(const T* x, int64_t n, float c, uint8_t* y) {
  const __m256 vc = _mm256_set1_ps(c), hi = _mm256_set1_ps(7.0f), lo = _mm256_set1_ps(-8.0f);
  const __m256i nibble = _mm256_set1_epi32(0xF);
  const __m256i weights = _mm256_set1_epi16(0x1001);  // low byte * 1 + high byte * 16
  int64_t j = 0;
  for (; j + 32 <= n; j += 32) {
    __m256i q[4];
    for (int k = 0; k < 4; ++k) {
      const __m256 w =
          _mm256_min_ps(hi, _mm256_max_ps(lo, _mm256_mul_ps(load8(x + j + 8 * k), vc)));
      const __m256 h = _mm256_cvtph_ps(_mm256_cvtps_ph(w, _MM_FROUND_TO_NEAREST_INT));
      q[k] = _mm256_and_si256(_mm256_cvtps_epi32(h), nibble);
    }
    const __m256i pairs = _mm256_maddubs_epi16(pack_bytes(q), weights);
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + j / 2), _mm256_castsi256_si128(bytes));
  }
  if (j < n) {
    alignas(64) uint8_t q[32];
    int4_unpacked(x + j, n - j, c, q);
    pack_pairs(q, (n - j) / 2, y + j / 2);
    if ((n - j) % 2 != 0) y[j / 2 + (n - j) / 2] = q[n - j - 1];
  }
}

// The largest magnitude of x[0, n) (n a multiple of 32) that is not a NaN,
// at least `floor`: max returns its second operand when the first is a NaN,
// so a NaN never replaces the running maximum.
template <class T>
INFER_QUANT_V3 float absmax_v3(const T* x, int64_t n, float floor) {
  const __m256 mask = _mm256_castsi256_ps(_mm256_set1_epi32(int32_t(kAbs)));
  __m256 acc[4];
  for (__m256& a : acc) a = _mm256_set1_ps(floor);
  for (int64_t j = 0; j < n; j += 32)
    for (int k = 0; k < 4; ++k)
      acc[k] = _mm256_max_ps(_mm256_and_ps(load8(x + j + 8 * k), mask), acc[k]);
  __m256 m = _mm256_max_ps(_mm256_max_ps(acc[0], acc[1]), _mm256_max_ps(acc[2], acc[3]));
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

#undef INFER_QUANT_V3

// The same rules for x86-64-v4 machines, 16 elements a vector and masked
// tails, so that short rows and groups need no scalar loop. On these the
// codes and the row maxima cost less than moving the row through memory.
#define INFER_QUANT_V4 __attribute__((target("arch=x86-64-v4")))

INFER_QUANT_V4 inline __m512 load16(const float* p) { return _mm512_loadu_ps(p); }
INFER_QUANT_V4 inline __m512 load16(const float16* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
INFER_QUANT_V4 inline __m512 load16(const bfloat16* p) {
  const __m512i w = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  return _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
}
// Lanes outside k read nothing (no fault) and are 0.
INFER_QUANT_V4 inline __m512 load16(const float* p, __mmask16 k) {
  return _mm512_maskz_loadu_ps(k, p);
}
INFER_QUANT_V4 inline __m512 load16(const float16* p, __mmask16 k) {
  return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(k, p));
}
INFER_QUANT_V4 inline __m512 load16(const bfloat16* p, __mmask16 k) {
  const __m512i w = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(k, p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
}

INFER_QUANT_V4 inline __mmask16 first_lanes(int64_t count) {
  return count >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << count) - 1u);
}

// The int8 codes of 16 elements for 0 < s <= 2^125 (see codes_scaled_v3).
INFER_QUANT_V4 inline __m128i int8_of(__m512 v, __m512 vs) {
  const __m512 hi = _mm512_set1_ps(127.0f), lo = _mm512_set1_ps(-127.0f);
  const __m512 sign = _mm512_castsi512_ps(_mm512_set1_epi32(int32_t(kSign)));
  __m512 c = _mm512_min_ps(hi, _mm512_max_ps(lo, _mm512_mul_ps(vs, v)));
  const __mmask16 nan = _mm512_cmp_ps_mask(c, c, _CMP_UNORD_Q);
  c = _mm512_mask_mov_ps(c, nan, _mm512_or_ps(_mm512_and_ps(v, sign), hi));
  return _mm512_cvtepi32_epi8(_mm512_cvtps_epi32(c));
}

// Elements [j, end) 16 at a time under a mask.
// With Negate, each code's negation (a code is within +-127, so exact).
template <class T, bool Negate = false>
INFER_QUANT_V4 void codes_masked_v4(const T* x, int64_t j, int64_t end, __m512 vs, int8_t* y) {
  for (; j < end; j += 16) {
    const __mmask16 k = first_lanes(end - j);
    __m128i c = int8_of(load16(x + j, k), vs);
    if constexpr (Negate) c = _mm_sub_epi8(_mm_setzero_si128(), c);
    _mm_mask_storeu_epi8(y + j, k, c);
  }
}

// With `ahead`, the bytes there are fetched into the cache on the way (the
// next row, whose maximum is read next).
INFER_QUANT_V4 inline void fetch_ahead(const void* ahead, int64_t at, int64_t bytes) {
  if (ahead == nullptr) return;
  const char* p = static_cast<const char*>(ahead) + at;
  for (int64_t b = 0; b < bytes; b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
}

// min(|p|, 127) with the sign of p: the clamp to +-127 in one step. A NaN p
// stays NaN.
INFER_QUANT_V4 inline __m512 clamp127(__m512 p) {
  return _mm512_range_ps(p, _mm512_set1_ps(127.0f), 0x2);
}

// The products of 16 elements with the factor, rounded to integers: clamped
// to +-127 first, unless the factor is 127 / a for a bound a of every
// element that is not a NaN (Bounded). Then |v| <= a gives |v * s| <=
// 127 (1 + 2^-24)^2, below 127.5, which rounds to at most 127 as the clamp
// would have, and a NaN element stays the NaN the clamp leaves.
template <bool Bounded>
INFER_QUANT_V4 inline __m512i rounded16(__m512 v, __m512 vs) {
  const __m512 p = _mm512_mul_ps(vs, v);
  return _mm512_cvtps_epi32(Bounded ? p : clamp127(p));
}

// y[0, n) := the int8 codes of x for 0 < s <= 2^125. With `stream` the whole
// cache lines of y are written past the caches. A NaN element converts to
// the integer indefinite, which saturates to -128, a byte no other element
// gives: a block that holds one is coded again with the sign fix-up.
template <class T, bool Bounded = false>
INFER_QUANT_V4 inline __m512i codes64(const T* x, __m512 vs) {
  __m512i out = pack_int8_line(rounded16<Bounded>(load16(x), vs),
                               rounded16<Bounded>(load16(x + 16), vs),
                               rounded16<Bounded>(load16(x + 32), vs),
                               rounded16<Bounded>(load16(x + 48), vs));
  if (_mm512_cmpeq_epi8_mask(out, _mm512_set1_epi8(-128)) != 0) {
    out = _mm512_castsi128_si512(int8_of(load16(x), vs));
    out = _mm512_inserti32x4(out, int8_of(load16(x + 16), vs), 1);
    out = _mm512_inserti32x4(out, int8_of(load16(x + 32), vs), 2);
    out = _mm512_inserti32x4(out, int8_of(load16(x + 48), vs), 3);
  }
  return out;
}
// With Negate, the codes' negations.
template <class T, bool Bounded = false, bool Negate = false>
INFER_QUANT_V4 void codes_scaled_v4(const T* x, int64_t n, float s, int8_t* y, bool stream,
                                    const void* ahead) {
  const __m512 vs = _mm512_set1_ps(s);
  int64_t j = 0;
  if (stream) {  // up to y's first line boundary through the cache
    j = std::min<int64_t>(n, (64 - int64_t(reinterpret_cast<uintptr_t>(y) % 64)) % 64);
    codes_masked_v4<T, Negate>(x, 0, j, vs, y);
  }
  for (; j + 64 <= n; j += 64) {
    fetch_ahead(ahead, j * int64_t(sizeof(T)), 64 * int64_t(sizeof(T)));
    __m512i out = codes64<T, Bounded>(x + j, vs);
    if constexpr (Negate) out = _mm512_sub_epi8(_mm512_setzero_si512(), out);
    if (stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(y + j), out);
    else _mm512_storeu_si512(y + j, out);
  }
  codes_masked_v4<T, Negate>(x, j, n, vs, y);
}

// The int8 rule with the factor 0 (an infinite bound): 0 * v is a zero for a
// finite element and NaN for an infinite or NaN one, which codes 127. The
// row maximum is infinite whenever a row holds an infinity, so such rows
// take this form, not the scalar one.
INFER_QUANT_V4 inline __mmask16 unbounded16(__m512 v) {
  const __m512i a = _mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(int32_t(kAbs)));
  return _mm512_cmpge_epu32_mask(a, _mm512_set1_epi32(int32_t(kInf)));
}
template <class T>
INFER_QUANT_V4 void codes_zero_factor_v4(const T* x, int64_t n, int8_t* y, bool stream) {
  const __m512i code = _mm512_set1_epi8(127);
  int64_t j = 0;
  if (stream) {  // up to y's first line boundary through the cache
    j = std::min<int64_t>(n, (64 - int64_t(reinterpret_cast<uintptr_t>(y) % 64)) % 64);
    for (int64_t i = 0; i < j; i += 16) {
      const __mmask16 k = first_lanes(j - i);
      _mm_mask_storeu_epi8(y + i, k, _mm_maskz_set1_epi8(unbounded16(load16(x + i, k)), 127));
    }
  }
  for (; j + 64 <= n; j += 64) {
    const __mmask64 hot = __mmask64(unbounded16(load16(x + j))) |
                          (__mmask64(unbounded16(load16(x + j + 16))) << 16) |
                          (__mmask64(unbounded16(load16(x + j + 32))) << 32) |
                          (__mmask64(unbounded16(load16(x + j + 48))) << 48);
    const __m512i out = _mm512_maskz_mov_epi8(hot, code);
    if (stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(y + j), out);
    else _mm512_storeu_si512(y + j, out);
  }
  for (; j < n; j += 16) {
    const __mmask16 k = first_lanes(n - j);
    _mm_mask_storeu_epi8(y + j, k, _mm_maskz_set1_epi8(unbounded16(load16(x + j, k)), 127));
  }
}

// The int4 codes of 16 elements in [-8, 7], before their nibbles are taken
// (a NaN gives the integer indefinite, whose nibble is the code 0). The
// half-precision rounding is the split h = c - (c - w), c = w * (2^13 + 1),
// which keeps w's leading 11 bits rounded to nearest: three float steps in
// place of the two conversions (or the integer mantissa cut, five steps).
// For every float w of magnitude 1/8 to 8 the integer nearest h (ties to
// even) is that of w's half-precision rounding, as checked for all of them;
// below 1/8 both give 0. A NaN stays a NaN.
// Bounded: the factor is 7 / a for a bound a of every element that is not a
// NaN (a row's own maximum). Then |v * c| <= 7 (1 + 2^-24)^2, which the
// half-precision rounding takes to at most 7 as the clamp would have, and a
// NaN stays the NaN the clamps leave, so the clamps are left out.
template <bool Bounded>
INFER_QUANT_V4 inline __m512i int4_of(__m512 v, __m512 vc) {
  const __m512 hi = _mm512_set1_ps(7.0f), lo = _mm512_set1_ps(-8.0f);
  const __m512 p = _mm512_mul_ps(v, vc);
  const __m512 w = Bounded ? p : _mm512_min_ps(hi, _mm512_max_ps(lo, p));
  const __m512 c = _mm512_mul_ps(w, _mm512_set1_ps(8193.0f));
  return _mm512_cvtps_epi32(_mm512_sub_ps(c, _mm512_sub_ps(c, w)));
}

// The packed int4 codes of x[0, n) (see int4_pairs_v3), 64 elements a step;
// the rest through the x86-64-v3 form.
template <class T, bool Bounded = false>
INFER_QUANT_V4 void int4_pairs_v4(const T* x, int64_t n, float c, uint8_t* y, bool stream,
                                  const void* ahead) {
  const __m512 vc = _mm512_set1_ps(c);
  const __m512i nibble = _mm512_set1_epi8(0xF);
  const __m512i weights = _mm512_set1_epi16(0x1001);  // low byte * 1 + high byte * 16
  int64_t j = 0;
  stream = stream && reinterpret_cast<uintptr_t>(y) % 32 == 0;
  for (; j + 64 <= n; j += 64) {
    fetch_ahead(ahead, j * int64_t(sizeof(T)), 64 * int64_t(sizeof(T)));
    // Codes in [-8, 7] saturate to themselves, the indefinite to -128.
    const __m512i bytes = _mm512_and_si512(
        pack_int8_line(int4_of<Bounded>(load16(x + j), vc),
                       int4_of<Bounded>(load16(x + j + 16), vc),
                       int4_of<Bounded>(load16(x + j + 32), vc),
                       int4_of<Bounded>(load16(x + j + 48), vc)),
        nibble);
    const __m256i out = _mm512_cvtepi16_epi8(_mm512_maddubs_epi16(bytes, weights));
    if (stream) _mm256_stream_si256(reinterpret_cast<__m256i*>(y + j / 2), out);
    else _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + j / 2), out);
  }
  if (j < n) int4_pairs_v3(x + j, n - j, c, y + j / 2);
}

// The largest magnitude pattern of the 16-bit elements x[0, n): an unsigned
// maximum of the patterns with the sign cleared. Checked, NaN patterns (above
// the infinity's) are left out, and the result is the largest that is not a
// NaN (0 for none); unchecked, a NaN's pattern wins, which tells that x holds
// one.
// acc's lanes raised to a's, where a is not above limit when Checked.
template <bool Checked>
INFER_QUANT_V4 inline __m512i pattern_fold(__m512i acc, __m512i a, __m512i limit) {
  if constexpr (Checked)
    return _mm512_mask_max_epu16(acc, _mm512_cmple_epu16_mask(a, limit), acc, a);
  else
    return _mm512_max_epu16(acc, a);
}

template <class T, bool Checked>
INFER_QUANT_V4 uint16_t pattern_maximum_v4(const T* x, int64_t n) {
  static_assert(sizeof(T) == 2);
  const auto* p = reinterpret_cast<const uint16_t*>(x);
  const __m512i mask = _mm512_set1_epi16(0x7FFF);
  const __m512i limit = _mm512_set1_epi16(int16_t(Magnitude<T>::kInf));
  __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                    _mm512_setzero_si512()};
  int64_t j = 0;
  for (; j + 128 <= n; j += 128)
    for (int k = 0; k < 4; ++k) {
      const __m512i a = _mm512_and_si512(_mm512_loadu_si512(p + j + 32 * k), mask);
      acc[k] = pattern_fold<Checked>(acc[k], a, limit);
    }
  for (; j < n; j += 32) {
    const __mmask32 k = n - j >= 32 ? __mmask32(0xFFFFFFFFu) : __mmask32((1u << (n - j)) - 1u);
    const __m512i a = _mm512_and_si512(_mm512_maskz_loadu_epi16(k, p + j), mask);
    acc[0] = pattern_fold<Checked>(acc[0], a, limit);
  }
  for (int k = 1; k < 4; ++k) acc[0] = _mm512_max_epu16(acc[0], acc[k]);
  const __m256i h =
      _mm256_max_epu16(_mm512_castsi512_si256(acc[0]), _mm512_extracti64x4_epi64(acc[0], 1));
  const __m128i q = _mm_max_epu16(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  // The largest of eight as the smallest of their complements.
  const __m128i ones = _mm_set1_epi16(-1);
  return uint16_t(0xFFFFu - uint32_t(_mm_extract_epi16(_mm_minpos_epu16(_mm_xor_si128(q, ones)), 0)));
}

// The largest magnitude pattern of x[0, n) that is not a NaN (0 for none).
template <class T>
INFER_QUANT_V4 uint16_t largest_pattern_v4(const T* x, int64_t n) {
  return pattern_maximum_v4<T, true>(x, n);
}

// The same in fewer steps: the maximum is first taken with no NaN test, and
// only a row which shows a NaN is read again with its NaNs left out.
template <class T>
INFER_QUANT_V4 uint16_t largest_pattern_fast_v4(const T* x, int64_t n) {
  const uint16_t best = pattern_maximum_v4<T, false>(x, n);
  return best > Magnitude<T>::kInf ? pattern_maximum_v4<T, true>(x, n) : best;
}

// The lanes of a group of n 16-bit elements (n a multiple of 32), folded to
// 32: lane i holds the largest magnitude pattern that is not a NaN among the
// elements i, i + 32, ... (0 for none).
// Without Checked, NaN patterns are not left out: they are above the
// infinity's, so a group's folded maximum then shows that it holds a NaN.
template <class T, bool Checked>
INFER_QUANT_V4 inline __m512i group_lanes_v4(const T* x, int64_t n) {
  const auto* p = reinterpret_cast<const uint16_t*>(x);
  const __m512i mask = _mm512_set1_epi16(0x7FFF);
  const __m512i limit = _mm512_set1_epi16(int16_t(Magnitude<T>::kInf));
  __m512i acc = _mm512_setzero_si512();
  for (int64_t j = 0; j < n; j += 32)
    acc = pattern_fold<Checked>(acc, _mm512_and_si512(_mm512_loadu_si512(p + j), mask), limit);
  return acc;
}

// Lane tables that halve the lanes per group: a and b hold 32 / w groups of w
// lanes each; the result holds a's groups, then b's, w / 2 lanes each, lane
// i of a group the larger of its lanes i and i + w / 2.
struct HalvingTables {
  alignas(64) uint16_t lo[4][32];
  alignas(64) uint16_t hi[4][32];
  constexpr HalvingTables() : lo{}, hi{} {
    for (int step = 0; step < 4; ++step) {
      const int w = 32 >> step, half = w / 2, per = 32 / w;
      for (int o = 0; o < 32; ++o) {
        const int q = o / half, i = o % half;
        const int from = q < per ? 0 : 32, g = q < per ? q : q - per;
        lo[step][o] = uint16_t(from + g * w + i);
        hi[step][o] = uint16_t(from + g * w + i + half);
      }
    }
  }
};
constexpr HalvingTables kHalving;

INFER_QUANT_V4 inline __m512i halve(__m512i a, __m512i b, int step) {
  const __m512i lo = _mm512_load_si512(kHalving.lo[step]);
  const __m512i hi = _mm512_load_si512(kHalving.hi[step]);
  return _mm512_max_epu16(_mm512_permutex2var_epi16(a, lo, b),
                          _mm512_permutex2var_epi16(a, hi, b));
}

// The largest magnitude patterns of `count` (at most 16) consecutive groups,
// one in each 32-bit lane (0 past count); Checked as for group_lanes_v4.
template <class T, bool Checked>
INFER_QUANT_V4 inline __m512i batch_maxima_v4(const T* x, int64_t count, int64_t group_size) {
  __m512i v[16];
  for (int64_t k = 0; k < 16; ++k)
    v[k] = k < count ? group_lanes_v4<T, Checked>(x + k * group_size, group_size)
                     : _mm512_setzero_si512();
  for (int step = 0, live = 16; step < 4; ++step, live /= 2)
    for (int k = 0; k < live / 2; ++k) v[k] = halve(v[2 * k], v[2 * k + 1], step);
  // Two lanes a group remain, in the halves of its 32-bit lane.
  return _mm512_and_si512(_mm512_max_epu16(v[0], _mm512_srli_epi32(v[0], 16)),
                          _mm512_set1_epi32(0xFFFF));
}

// Groups of a multiple of 32 elements, 16 at a time: their maxima are folded
// side by side (no reduction per group), widened, floored and divided in
// one vector each.
// While a group is coded, the group of the same place at `ahead` is fetched
// into the cache: the maxima of those groups then read from the cache, and
// memory stays busy through the coding as far ahead as the caller chose.
template <class T>
INFER_QUANT_V4 void int8_group_batches_v4(const T* x, int64_t groups, int64_t group_size,
                                          int8_t* y, float* scale, bool stream, const T* ahead) {
  // Groups of whole 64-element steps; streamed only when every group starts
  // a cache line of y.
  const bool whole_lines =
      group_size % 64 == 0 && (!stream || reinterpret_cast<uintptr_t>(y) % 64 == 0);
  for (int64_t g0 = 0; g0 < groups; g0 += 16) {
    const int64_t count = std::min<int64_t>(16, groups - g0);
    const T* next = ahead != nullptr ? ahead + g0 * group_size : nullptr;
    // The groups' maxima, first with no NaN test; only a batch with a group
    // that shows a NaN is read again with NaNs left out.
    const T* batch = x + g0 * group_size;
    __m512i top = batch_maxima_v4<T, false>(batch, count, group_size);
    if (_mm512_cmpgt_epu32_mask(top, _mm512_set1_epi32(Magnitude<T>::kInf)) != 0)
      top = batch_maxima_v4<T, true>(batch, count, group_size);
    __m512 a;
    if constexpr (std::is_same_v<T, float16>)
      a = _mm512_cvtph_ps(_mm512_cvtepi32_epi16(top));
    else
      a = _mm512_castsi512_ps(_mm512_slli_epi32(top, 16));
    a = _mm512_max_ps(a, _mm512_set1_ps(kScaleFloor));
    const __mmask16 k = first_lanes(count);
    _mm512_mask_storeu_ps(scale + g0, k, a);
    // a >= 1e-30: s is finite, 0 for an infinite a.
    alignas(64) float s[16];
    _mm512_store_ps(s, _mm512_div_ps(_mm512_set1_ps(127.0f), a));
    for (int64_t i = 0; i < count; ++i) {
      const T* src = x + (g0 + i) * group_size;
      int8_t* out = y + (g0 + i) * group_size;
      const T* fetch = next != nullptr ? next + i * group_size : nullptr;
      if (s[i] > 0.0f && whole_lines) {  // the common case, without a call per group
        const __m512 vs = _mm512_set1_ps(s[i]);
        for (int64_t j = 0; j < group_size; j += 64) {
          fetch_ahead(fetch, j * int64_t(sizeof(T)), 64 * int64_t(sizeof(T)));
          const __m512i codes = codes64<T, true>(src + j, vs);
          if (stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(out + j), codes);
          else _mm512_storeu_si512(out + j, codes);
        }
      } else if (s[i] > 0.0f) {
        codes_scaled_v4<T, true>(src, group_size, s[i], out, stream, fetch);
      } else {
        int8_codes(src, group_size, scale[g0 + i], out, false);
        if (fetch != nullptr) fetch_ahead(fetch, 0, group_size * int64_t(sizeof(T)));
      }
    }
  }
}

template <class T>
INFER_QUANT_V4 void int8_groups_v4(const T* x, int64_t groups, int64_t group_size, int8_t* y,
                                   float* scale, bool stream, const T* ahead) {
  if (group_size % 32 == 0) {
    int8_group_batches_v4(x, groups, group_size, y, scale, stream, ahead);
    return;
  }
  for (int64_t g = 0; g < groups; ++g) {
    const T* v = x + g * group_size;
    const float a = std::max(Magnitude<T>::value(largest_pattern_v4(v, group_size)), kScaleFloor);
    scale[g] = a;
    const float s = 127.0f / a;  // a >= 1e-30: s is finite, 0 for an infinite a
    if (s > 0.0f) codes_scaled_v4<T, true>(v, group_size, s, y + g * group_size, stream, nullptr);
    else int8_codes(v, group_size, a, y + g * group_size, false);
  }
}

#undef INFER_QUANT_V4

bool has_v4() {
  static const bool yes = ::ryx::cpu::runs_v4();
  return yes;
}

}  // namespace

template <class T>
float absmax(const T* x, int64_t n, float floor) {
  if constexpr (sizeof(T) == 2) {
    if (has_v4()) {
      const float a = Magnitude<T>::value(largest_pattern_fast_v4(x, n));
      return a > floor ? a : floor;
    }
  }
  const float a = Magnitude<T>::value(largest_magnitude(x, n));
  return a > floor ? a : floor;
}

// Calls f with the block's elements: float16 widened to float first by the
// conversion instruction (the rules then read floats), the others as they
// are (bfloat16 widens for free inside the rules' loops).
template <class T, class F>
void with_elements(const T* x, int64_t len, F&& f) {
  if constexpr (std::is_same_v<T, float16>) {
    alignas(64) float w[kBlock];
    kernel_detail::widen_half_row(x, len, w);
    f(static_cast<const float*>(w));
  } else {
    f(x);
  }
}

template <class T>
void int8_codes(const T* x, int64_t n, float max, int8_t* y, bool stream, const void* ahead) {
  // The bound as the host rule takes it: NaN as an infinity of its sign, a
  // subnormal as 0.
  const uint32_t mb = bits(max) & kAbs;
  if (mb > kInf)
    max = std::signbit(max) ? -INFINITY : INFINITY;
  else if (mb != 0 && mb < kMinNormal)
    max = 0.0f;
  const float s = 127.0f / max;
  const bool fast = s > 0.0f && s <= 0x1p125f;
  if (fast && has_v4()) {
    codes_scaled_v4(x, n, s, y, stream, ahead);
    return;
  }
  if (s == 0.0f && has_v4()) {
    codes_zero_factor_v4(x, n, y, stream);
    return;
  }
  const bool v3 = kernel_detail::has_f16c() && fast;
  if (v3 && !stream) {  // straight into y: short rows and groups pay no staging
    codes_scaled_v3(x, n, s, y);
    return;
  }
  alignas(64) int8_t block[kBlock];
  for (int64_t j = 0; j < n; j += kBlock) {
    const int64_t len = std::min(kBlock, n - j);
    if (v3) {
      codes_scaled_v3(x + j, len, s, block);
    } else {
      with_elements(x + j, len, [&](const auto* v) {
        if (std::isinf(s))
          codes_by_sign(v, len, block);
        else
          codes_scaled(v, len, s, block);
      });
    }
    store_bytes(y + j, block, len, stream);
  }
}

template <class T>
void int8_codes_negated(const T* x, int64_t n, float max, int8_t* y, bool stream) {
  const float s = 127.0f / max;
  if (s > 0.0f && s <= 0x1p125f && has_v4()) {
    codes_scaled_v4<T, false, true>(x, n, s, y, stream, nullptr);
    return;
  }
  int8_codes(x, n, max, y, false);
  for (int64_t d = 0; d < n; ++d) y[d] = int8_t(-y[d]);
}

template <class T>
void int4_codes(const T* x, int64_t n, float c, uint8_t* y, bool stream, const void* ahead) {
  if (has_v4()) {
    int4_pairs_v4(x, n, c, y, stream, ahead);
    return;
  }
  alignas(64) uint8_t q[kBlock];
  alignas(64) uint8_t packed[kBlock / 2];
  const bool v3 = kernel_detail::has_f16c();
  for (int64_t j = 0; j < n; j += kBlock) {
    const int64_t len = std::min(kBlock, n - j);
    if (v3) {
      int4_pairs_v3(x + j, len, c, packed);
    } else {
      with_elements(x + j, len, [&](const auto* v) { int4_unpacked(v, len, c, q); });
      pack_pairs(q, len / 2, packed);
      // Only the row's last block can be odd: its last byte has a zero high
      // nibble (the code of 0 * c).
      if (len % 2 != 0) packed[len / 2] = q[len - 1];
    }
    store_bytes(y + j / 2, packed, len / 2 + len % 2, stream);
  }
}

template <class T>
void int8_groups(const T* x, int64_t groups, int64_t group_size, int8_t* y, float* scale,
                 bool stream, const T* ahead) {
  if constexpr (sizeof(T) == 2) {
    if (has_v4()) {
      int8_groups_v4(x, groups, group_size, y, scale, stream, ahead);
      return;
    }
  }
  if (!kernel_detail::has_f16c() || group_size % 32 != 0 || group_size > kBlock) {
    for (int64_t g = 0; g < groups; ++g) {
      const float a = absmax(x + g * group_size, group_size, kScaleFloor);
      scale[g] = a;
      int8_codes(x + g * group_size, group_size, a, y + g * group_size, stream);
    }
    return;
  }
  // Groups are coded a block at a time: straight into y, or staged and then
  // streamed past the cache in one run.
  const int64_t per_block = kBlock / group_size;
  alignas(64) int8_t block[kBlock];
  for (int64_t g0 = 0; g0 < groups; g0 += per_block) {
    const int64_t g1 = std::min(groups, g0 + per_block);
    int8_t* out = stream ? block : y + g0 * group_size;
    for (int64_t g = g0; g < g1; ++g) {
      const T* v = x + g * group_size;
      int8_t* codes = out + (g - g0) * group_size;
      const float a = absmax_v3(v, group_size, kScaleFloor);
      scale[g] = a;
      const float s = 127.0f / a;  // a >= 1e-30: s is finite, 0 for an infinite a
      if (s > 0.0f) codes_scaled_v3(v, group_size, s, codes);
      else int8_codes(v, group_size, a, codes, false);
    }
    if (stream) store_bytes(y + g0 * group_size, block, (g1 - g0) * group_size, true);
  }
}

void store_bytes(void* dst, const void* src, int64_t n, bool stream) {
  auto* d = static_cast<char*>(dst);
  const auto* s = static_cast<const char*>(src);
  if (!stream || n < 64) {
    std::memcpy(d, s, size_t(n));
    return;
  }
  const int64_t head =
      std::min<int64_t>(n, (16 - int64_t(reinterpret_cast<uintptr_t>(d) % 16)) % 16);
  std::memcpy(d, s, size_t(head));
  int64_t i = head;
  for (; i + 16 <= n; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
  std::memcpy(d + i, s + i, size_t(n - i));
}

void stream_fence() { _mm_sfence(); }

void fetch_bytes(const void* p, int64_t bytes) {
  if (bytes > 0) kernel_detail::prefetch_bytes<true>(p, size_t(bytes));
}

namespace {

// [begin, end) of part p when n items are cut into `parts` near-equal parts
// of whole granules.
void part(int64_t n, int64_t parts, int64_t p, int64_t granule, int64_t& begin, int64_t& end) {
  const int64_t granules = (n + granule - 1) / granule;
  const int64_t per = granules / parts, extra = granules % parts;
  begin = (p * per + std::min(p, extra)) * granule;
  end = begin + (per + (p < extra ? 1 : 0)) * granule;
  begin = std::min(begin, n);
  end = std::min(end, n);
}

// Columns per core below which sharing a row does not pay: every core of a
// group reads the whole row for its maximum (invocations of one launch cannot
// wait for each other), so groups stay small.
constexpr int64_t kMinShareColumns = 2048;
constexpr int64_t kMaxShare = 8;

// One invocation's rows and columns (my_work).
Work deal(Spread s, int64_t rows, int64_t n, int64_t granule, int64_t row_bytes) {
  Work w;
  if (rows <= 0 || n <= 0) return w;
  const int64_t clusters = ryx::cluster_num(), cores = ryx::core_num();
  const int64_t workers = clusters * cores;
  const int64_t me = int64_t(ryx::cluster_id()) * cores + ryx::core_id();
  const int64_t wanted = std::min((n + kMinShareColumns - 1) / kMinShareColumns, kMaxShare);
  int64_t share = 1, groups = workers, group = me, member = 0;
  if (s == Spread::kClusters) {
    share = std::clamp<int64_t>(wanted, 1, cores);
    groups = clusters;
    group = ryx::cluster_id();
    member = ryx::core_id();
    if (member >= share) return w;
  } else if (s == Spread::kAuto) {
    share = std::clamp<int64_t>(std::min(workers / rows, wanted), 1, cores);
    groups = workers / share;
    group = me / share;
    member = me % share;
    if (group >= groups) return w;
  }
  if (row_bytes > 0 && share == 1 && s != Spread::kClusters) {
    const int64_t per = std::max<int64_t>(1, kMinShareBytes / row_bytes);
    const int64_t busy = std::max(rows / per, std::min(rows, kMinBusy));
    groups = std::max<int64_t>(1, std::min(busy, groups));
    if (group >= groups) return w;
  }
  part(rows, groups, group, 1, w.r0, w.r1);
  part(n, share, member, granule, w.c0, w.c1);
  w.lead = member == 0;
  return w;
}

}  // namespace

Work my_work(Spread s, int64_t rows, int64_t n, int64_t granule, int64_t row_bytes) {
  const Work w = deal(s, rows, n, granule, row_bytes);
  // Rows go to invocations in order, so past the last one that holds rows
  // every later invocation is idle too: a launch of a few rows then starts
  // only the invocations that hold them, where each of the others worked out
  // its empty share. Where clusters share rows they go to clusters in order:
  // a cluster's first core (always in its share) without rows marks the
  // rest, while a core left out of its cluster's share says nothing of the
  // clusters after it.
  if (w.r0 >= w.r1 && (s != Spread::kClusters || ryx::core_id() == 0)) ryx::idle_from_here();
  return w;
}

template <class T, Code C, Spread S>
void quant_rows(const T* x, int64_t ldx, const float* scale_in, void* y, float* scale_out,
                int64_t m, int64_t n) {
  // Int4 columns are dealt in whole bytes; either way whole cache lines of y.
  const Work w = my_work(S, m, n, 128, n * int64_t(sizeof(T)));
  if (w.r0 >= w.r1 || (w.c0 >= w.c1 && !w.lead)) return;
  const int64_t row_bytes = C == Code::kInt8 ? n : n / 2 + n % 2;
  const bool stream = m * row_bytes >= kStreamBytes;
  const int64_t lead = rows_ahead(n * int64_t(sizeof(T)));
  const int64_t cols_bytes = (w.c1 - w.c0) * int64_t(sizeof(T));
  if (scale_in == nullptr)
    for (int64_t r = w.r0; r < std::min(w.r1, w.r0 + lead); ++r)
      fetch_bytes(x + r * ldx + w.c0, cols_bytes);
  for (int64_t r = w.r0; r < w.r1; ++r) {
    const T* row = x + r * ldx;
    float bound;
    if (scale_in != nullptr) {
      bound = scale_in[r];
    } else {
      bound = absmax(row, n, kScaleFloor);
      if (w.lead) scale_out[r] = bound;
    }
    if (w.c0 >= w.c1) continue;
    // Rows are read whole for their maxima: fetching one some rows on while
    // this one is coded keeps memory busy through the coding.
    const T* next =
        scale_in == nullptr && r + lead < w.r1 ? x + (r + lead) * ldx + w.c0 : nullptr;
    // A row's own maximum (at least 1e-30) bounds each of its elements.
    if constexpr (C == Code::kInt8) {
      int8_t* out = static_cast<int8_t*>(y) + r * row_bytes + w.c0;
      const float s = 127.0f / bound;
      if (scale_in == nullptr && s > 0.0f && has_v4())
        codes_scaled_v4<T, true>(row + w.c0, w.c1 - w.c0, s, out, stream, next);
      else
        int8_codes(row + w.c0, w.c1 - w.c0, bound, out, stream, next);
    } else {
      uint8_t* out = static_cast<uint8_t*>(y) + r * row_bytes + w.c0 / 2;
      if (scale_in == nullptr && has_v4())
        int4_pairs_v4<T, true>(row + w.c0, w.c1 - w.c0, 7.0f / bound, out, stream, next);
      else
        int4_codes(row + w.c0, w.c1 - w.c0, 7.0f / bound, out, stream, next);
    }
  }
  if (stream) stream_fence();
}

#define INFER_QUANT_ROWS(T, C)                                                                  \
  template void quant_rows<T, C, Spread::kRows>(const T*, int64_t, const float*, void*, float*, \
                                                int64_t, int64_t);                              \
  template void quant_rows<T, C, Spread::kClusters>(const T*, int64_t, const float*, void*,     \
                                                    float*, int64_t, int64_t);                  \
  template void quant_rows<T, C, Spread::kAuto>(const T*, int64_t, const float*, void*, float*, \
                                                int64_t, int64_t);

#define INFER_QUANT_RULES(T)                                             \
  template float absmax<T>(const T*, int64_t, float);                    \
  template void int8_codes<T>(const T*, int64_t, float, int8_t*, bool, const void*); \
  template void int8_codes_negated<T>(const T*, int64_t, float, int8_t*, bool);     \
  template void int8_groups<T>(const T*, int64_t, int64_t, int8_t*, float*, bool, const T*); \
  template void int4_codes<T>(const T*, int64_t, float, uint8_t*, bool, const void*); \
  INFER_QUANT_ROWS(T, Code::kInt8)                                       \
  INFER_QUANT_ROWS(T, Code::kInt4)
INFER_QUANT_RULES(float)
INFER_QUANT_RULES(float16)
INFER_QUANT_RULES(bfloat16)

}  // namespace ryx3::quant
