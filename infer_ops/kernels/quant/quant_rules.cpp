#include "kernels/quant/quant_rules.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "framework/launch.h"
#include "kernels/common/half.h"

namespace ryx3::quant {
namespace {

using infer_ops::fp::bits;
using infer_ops::fp::from_bits;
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

}  // namespace

template <class T>
float absmax(const T* x, int64_t n, float floor) {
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
void int8_codes(const T* x, int64_t n, float max, int8_t* y, bool stream) {
  // The bound as the host rule takes it: NaN as an infinity of its sign, a
  // subnormal as 0.
  const uint32_t mb = bits(max) & kAbs;
  if (mb > kInf)
    max = std::signbit(max) ? -INFINITY : INFINITY;
  else if (mb != 0 && mb < kMinNormal)
    max = 0.0f;
  const float s = 127.0f / max;
  const bool v3 = kernel_detail::has_f16c() && s > 0.0f && s <= 0x1p125f;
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
void int4_codes(const T* x, int64_t n, float c, uint8_t* y, bool stream) {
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
                 bool stream) {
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

}  // namespace

Work my_work(Spread s, int64_t rows, int64_t n, int64_t granule) {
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
  part(rows, groups, group, 1, w.r0, w.r1);
  part(n, share, member, granule, w.c0, w.c1);
  w.lead = member == 0;
  return w;
}

template <class T, Code C, Spread S>
void quant_rows(const T* x, int64_t ldx, const float* scale_in, void* y, float* scale_out,
                int64_t m, int64_t n) {
  // Int4 columns are dealt in whole bytes; either way whole cache lines of y.
  const Work w = my_work(S, m, n, 128);
  if (w.r0 >= w.r1 || (w.c0 >= w.c1 && !w.lead)) return;
  const int64_t row_bytes = C == Code::kInt8 ? n : n / 2 + n % 2;
  const bool stream = m * row_bytes >= kStreamBytes;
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
    if constexpr (C == Code::kInt8) {
      int8_codes(row + w.c0, w.c1 - w.c0, bound, static_cast<int8_t*>(y) + r * row_bytes + w.c0,
                 stream);
    } else {
      int4_codes(row + w.c0, w.c1 - w.c0, 7.0f / bound,
                 static_cast<uint8_t*>(y) + r * row_bytes + w.c0 / 2, stream);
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
  template void int8_codes<T>(const T*, int64_t, float, int8_t*, bool);  \
  template void int8_groups<T>(const T*, int64_t, int64_t, int8_t*, float*, bool); \
  template void int4_codes<T>(const T*, int64_t, float, uint8_t*, bool); \
  INFER_QUANT_ROWS(T, Code::kInt8)                                       \
  INFER_QUANT_ROWS(T, Code::kInt4)
INFER_QUANT_RULES(float)
INFER_QUANT_RULES(float16)
INFER_QUANT_RULES(bfloat16)

}  // namespace ryx3::quant
