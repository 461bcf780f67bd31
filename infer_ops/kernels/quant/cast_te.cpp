#include "kernels/quant/cast_te.h"

// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>

#include "kernels/common/half.h"
#include "kernels/quant/quant_rules.h"
#include "ryx/cpu_level.h"

namespace ryx3 {
namespace {

using quant::Spread;

// Columns converted at a time, through float and half blocks on the stack.
constexpr int64_t kBlock = 2048;

// out[j] := x[j] * g in float.
INFER_OPS_MULTIVERSION void scaled(const bfloat16* __restrict__ x, int64_t n, float g,
                                   float* __restrict__ out) {
  for (int64_t j = 0; j < n; ++j) out[j] = kernel_detail::widen(x[j]) * g;
}

#define INFER_CAST_TE_V4 __attribute__((target("arch=x86-64-v4")))

// 16 elements of x (as 16-bit lanes) times g, rounded to half precision by
// the conversion instruction (nearest even, overflow to infinity, subnormals
// kept).
INFER_CAST_TE_V4 inline __m256i half16(__m256i x, __m512 vg) {
  const __m512i w = _mm512_cvtepu16_epi32(x);
  const __m512 f = _mm512_mul_ps(_mm512_castsi512_ps(_mm512_slli_epi32(w, 16)), vg);
  return _mm512_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT);
}
INFER_CAST_TE_V4 inline __m256i half16(const bfloat16* x, __m512 vg) {
  return half16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)), vg);
}
// Lanes outside k read nothing.
INFER_CAST_TE_V4 inline __m256i half16(const bfloat16* x, __mmask16 k, __m512 vg) {
  return half16(_mm256_maskz_loadu_epi16(k, x), vg);
}

// As narrow_half on the 32 halves of h: NaN becomes 0x7E00 with its sign and,
// with `flush`, a zero or subnormal the zero of its sign; their largest
// magnitude (NaN left out) folds into `best`.
INFER_CAST_TE_V4 inline __m512i fix_halves(__m512i h, bool flush, __m512i& best) {
  const __m512i magnitude = _mm512_set1_epi16(0x7FFF), sign = _mm512_set1_epi16(short(0x8000));
  const __m512i inf = _mm512_set1_epi16(0x7C00), qnan = _mm512_set1_epi16(0x7E00);
  const __m512i s = _mm512_and_si512(h, sign);
  const __mmask32 nan = _mm512_cmpgt_epu16_mask(_mm512_and_si512(h, magnitude), inf);
  h = _mm512_mask_mov_epi16(h, nan, _mm512_or_si512(s, qnan));
  if (flush) h = _mm512_mask_mov_epi16(h, _mm512_testn_epi16_mask(h, inf), s);
  best = _mm512_mask_max_epu16(best, __mmask32(~nan), best, _mm512_and_si512(h, magnitude));
  return h;
}

INFER_CAST_TE_V4 inline __mmask16 lanes16(int64_t count) {
  return count >= 16 ? __mmask16(0xFFFF) : count <= 0 ? __mmask16(0) : __mmask16((1u << count) - 1u);
}

// Elements [j, end) (at most 32) under masks.
INFER_CAST_TE_V4 inline void halves_masked(const bfloat16* x, int64_t j, int64_t end, __m512 vg,
                                           uint16_t* out, bool flush, __m512i& best) {
  if (j >= end) return;
  const int64_t left = end - j;
  const __m512i h = fix_halves(
      _mm512_inserti64x4(_mm512_castsi256_si512(half16(x + j, lanes16(left), vg)),
                         half16(x + j + 16, lanes16(left - 16), vg), 1),
      flush, best);
  // Lanes past the end hold zeros: they leave the maximum as it is.
  _mm512_mask_storeu_epi16(out + j, __mmask32(left >= 32 ? ~0u : (1u << left) - 1u), h);
}

// As scale_to_half, in one pass, 32 elements a step. With `stream` y's whole
// cache lines bypass the caches; `ahead`, when given, holds n elements read
// next, fetched into the cache on the way.
// kClean: the row holds no NaN and g is finite, so no product is a NaN; the
// halves then only need the flush, and their maximum is left to the caller
// (the return value is 0).
template <bool kClean>
INFER_CAST_TE_V4 float scale_to_half_v4(const bfloat16* x, int64_t n, float g, float16* y,
                                        bool flush, bool stream, const bfloat16* ahead) {
  const __m512 vg = _mm512_set1_ps(g);
  __m512i best = _mm512_setzero_si512();
  auto* out = reinterpret_cast<uint16_t*>(y);
  int64_t j = 0;
  if (stream) {  // up to y's first line boundary through the cache
    const int64_t head = std::min<int64_t>(
        n, int64_t((64 - reinterpret_cast<uintptr_t>(out) % 64) % 64) / 2);
    halves_masked(x, 0, head, vg, out, flush, best);
    j = head;
    stream = reinterpret_cast<uintptr_t>(out + j) % 64 == 0;
  }
  for (; j + 32 <= n; j += 32) {
    if (ahead != nullptr) _mm_prefetch(reinterpret_cast<const char*>(ahead + j), _MM_HINT_T0);
    __m512i h =
        _mm512_inserti64x4(_mm512_castsi256_si512(half16(x + j, vg)), half16(x + j + 16, vg), 1);
    if constexpr (kClean) {
      // A zero or subnormal becomes the zero of its sign.
      if (flush)
        h = _mm512_mask_mov_epi16(h, _mm512_testn_epi16_mask(h, _mm512_set1_epi16(0x7C00)),
                                  _mm512_and_si512(h, _mm512_set1_epi16(short(0x8000))));
    } else {
      h = fix_halves(h, flush, best);
    }
    if (stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(out + j), h);
    else _mm512_storeu_si512(out + j, h);
  }
  halves_masked(x, j, n, vg, out, flush, best);
  const __m256i b2 =
      _mm256_max_epu16(_mm512_castsi512_si256(best), _mm512_extracti64x4_epi64(best, 1));
  const __m128i b1 = _mm_max_epu16(_mm256_castsi256_si128(b2), _mm256_extracti128_si256(b2, 1));
  // The largest of eight as the smallest of their complements.
  const uint32_t top = 0xFFFFu - uint32_t(_mm_extract_epi16(
                                     _mm_minpos_epu16(_mm_xor_si128(b1, _mm_set1_epi16(-1))), 0));
  return _cvtsh_ss(uint16_t(top));
}

// The largest magnitude bit pattern of the row, NaN patterns included (a
// value above 0x7F80 means the row holds a NaN).
INFER_CAST_TE_V4 uint16_t largest_bits_v4(const bfloat16* x, int64_t n) {
  const auto* p = reinterpret_cast<const uint16_t*>(x);
  const __m512i magnitude = _mm512_set1_epi16(0x7FFF);
  __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512();
  int64_t j = 0;
  for (; j + 64 <= n; j += 64) {
    a0 = _mm512_max_epu16(a0, _mm512_and_si512(_mm512_loadu_si512(p + j), magnitude));
    a1 = _mm512_max_epu16(a1, _mm512_and_si512(_mm512_loadu_si512(p + j + 32), magnitude));
  }
  for (; j < n; j += 32) {  // lanes past the end are 0
    const __mmask32 k = n - j >= 32 ? __mmask32(0xFFFFFFFFu) : __mmask32((1u << (n - j)) - 1u);
    a0 = _mm512_max_epu16(a0, _mm512_and_si512(_mm512_maskz_loadu_epi16(k, p + j), magnitude));
  }
  a0 = _mm512_max_epu16(a0, a1);
  const __m256i b2 = _mm256_max_epu16(_mm512_castsi512_si256(a0), _mm512_extracti64x4_epi64(a0, 1));
  const __m128i b1 = _mm_max_epu16(_mm256_castsi256_si128(b2), _mm256_extracti128_si256(b2, 1));
  return uint16_t(0xFFFFu - uint32_t(_mm_extract_epi16(
                                _mm_minpos_epu16(_mm_xor_si128(b1, _mm_set1_epi16(-1))), 0)));
}

// |float16(v)| for v >= 0 as narrow_half gives it (with `flush` a subnormal
// is 0), widened back.
INFER_CAST_TE_V4 float half_magnitude(float v, bool flush) {
  uint16_t h = uint16_t(_cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT) & 0x7FFF);
  if (flush && (h & 0x7C00) == 0) h = 0;
  return _cvtsh_ss(h);
}

#undef INFER_CAST_TE_V4

bool runs_v4() {
  static const bool v4 = ::ryx::cpu::runs_v4();
  return v4;
}

// y[0, n) := float16(x * g); returns max |y| over the values that are not NaN
// (0 when there are none). `ahead` as for scale_to_half_v4.
float scale_to_half(const bfloat16* x, int64_t n, float g, float16* y, bool flush, bool stream,
                    const bfloat16* ahead) {
  if (runs_v4()) return scale_to_half_v4<false>(x, n, g, y, flush, stream, ahead);
  alignas(64) float f[kBlock];
  alignas(64) float16 h[kBlock];
  float best = 0.0f;
  for (int64_t j = 0; j < n; j += kBlock) {
    const int64_t len = std::min(kBlock, n - j);
    scaled(x + j, len, g, f);
    kernel_detail::narrow_half_row(f, len, h, flush);
    best = std::max(best, quant::absmax(h, len, 0.0f));
    quant::store_bytes(y + j, h, len * int64_t(sizeof(float16)), stream);
  }
  return best;
}

template <Spread S>
void cast_te_rows(const bfloat16* x, float16* y, float* scale, float* slot, int64_t m, int64_t n) {
  const quant::Work w = quant::my_work(S, m, n, 64);  // whole cache lines of y
  if (w.r0 >= w.r1 || (w.c0 >= w.c1 && !w.lead)) return;
  const bool flush = !infer_ops::fp::fp16_keeps_subnormals();
  const bool stream = m * n * int64_t(sizeof(float16)) >= quant::kStreamBytes;
  float top = quant::kScaleFloor;
  const bool v4 = runs_v4();
  const bool whole_rows = w.c0 == 0 && w.c1 == n;
  for (int64_t r = w.r0; r < w.r1; ++r) {
    const bfloat16* row = x + r * n;
    // A row without NaN or infinity (most rows): its maximum is its largest
    // pattern, and as float16 rounds monotonically, the largest |y| is the
    // half of that maximum times g. Other rows take the general rules.
    const uint16_t big = v4 ? largest_bits_v4(row, n) : uint16_t(0xFFFF);
    const bool clean = big < 0x7F80;
    const float largest = infer_ops::fp::from_bits(uint32_t(big) << 16);
    const float a = clean ? std::max(largest, quant::kScaleFloor)
                          : quant::absmax(row, n, quant::kScaleFloor);
    const float g = quant::te_factor(a);
    if (w.lead) scale[r] = 1.0f / g;
    if (w.c0 >= w.c1) continue;
    // The next row is read whole for its maximum right after: fetching it
    // while this one is converted keeps memory busy through the conversion.
    const bfloat16* next = r + 1 < w.r1 ? x + (r + 1) * n + w.c0 : nullptr;
    if (clean && whole_rows) {
      scale_to_half_v4<true>(row, n, g, y + r * n, flush, stream, next);
      top = std::max(top, half_magnitude(largest * g, flush));
      continue;
    }
    top = std::max(top, scale_to_half(row + w.c0, w.c1 - w.c0, g, y + r * n + w.c0, flush, stream,
                                      next));
  }
  if (stream) quant::stream_fence();
  if (slot != nullptr) quant::fold_max(slot + ryx::cluster_id(), top);
}

}  // namespace

void infer_cast_te_smallm::run(const bfloat16* x, float16* y, float* scale, float* slot, int64_t m,
                               int64_t n) {
  cast_te_rows<Spread::kClusters>(x, y, scale, slot, m, n);
}
template <int H, int K>
void infer_cast_te_midm<H, K>::run(const bfloat16* x, float16* y, float* scale, float* slot,
                                   int64_t m, int64_t n) {
  cast_te_rows<Spread::kRows>(x, y, scale, slot, m, n);
}
template <int H, int K>
void infer_cast_te_bigm<H, K>::run(const bfloat16* x, float16* y, float* scale, float* slot,
                                   int64_t m, int64_t n) {
  cast_te_rows<Spread::kRows>(x, y, scale, slot, m, n);
}
void infer_cast_te::run(const bfloat16* x, float16* y, float* scale, float* slot, int64_t m,
                        int64_t n) {
  cast_te_rows<Spread::kAuto>(x, y, scale, slot, m, n);
}
template <bool A, bool B>
void infer_cast_te_qtu<A, B>::run(const bfloat16* x, float16* y, float* scale, float* slot,
                                  int64_t m, int64_t n) {
  cast_te_rows<Spread::kAuto>(x, y, scale, slot, m, n);
}

// Launch stubs, for `long` and for `long long` sizes.
#define INFER_CAST_TE_STUB(NAME, KERNEL, ...)                                                     \
  __VA_ARGS__ int __device_stub__##NAME(const bfloat16* x, float16* y, float* scale, float* slot, \
                                        long m, long n) {                                         \
    return infer_ops::fw::kernel_stub<KERNEL>(x, y, scale, slot, m, n);                           \
  }                                                                                               \
  __VA_ARGS__ int __device_stub__##NAME(const bfloat16* x, float16* y, float* scale, float* slot, \
                                        long long m, long long n) {                               \
    return infer_ops::fw::kernel_stub<KERNEL>(x, y, scale, slot, m, n);                           \
  }
#define INFER_CAST_TE_COMMA ,
INFER_CAST_TE_STUB(infer_cast_te_smallm, infer_cast_te_smallm, INFER_OPS_EXPORT)
INFER_CAST_TE_STUB(infer_cast_te_midm, infer_cast_te_midm<H INFER_CAST_TE_COMMA K>,
                   template <int H, int K>
)
INFER_CAST_TE_STUB(infer_cast_te_bigm, infer_cast_te_bigm<H INFER_CAST_TE_COMMA K>,
                   template <int H, int K>
)
INFER_CAST_TE_STUB(infer_cast_te, infer_cast_te, INFER_OPS_EXPORT)
INFER_CAST_TE_STUB(infer_cast_te_qtu, infer_cast_te_qtu<A INFER_CAST_TE_COMMA B>,
                   template <bool A, bool B>
)
#undef INFER_CAST_TE_STUB
#undef INFER_CAST_TE_COMMA

}  // namespace ryx3

// One descriptor per kernel and its two exported stubs; the tensor-engine
// kernels are of kind 1.
#define INFER_CAST_TE_ARGS(I) const bfloat16*, float16*, float*, float*, I, I
RYX_KERNEL(0, ryx3::infer_cast_te_smallm)
RYX_KERNEL(0, ryx3::infer_cast_te)
#define INFER_CAST_TE_KERNEL(KIND, NAME, ...)                             \
  RYX_KERNEL(KIND, ryx3::NAME<__VA_ARGS__>)                               \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>( \
      INFER_CAST_TE_ARGS(long));                                          \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<__VA_ARGS__>( \
      INFER_CAST_TE_ARGS(long long));
INFER_CAST_TE_KERNEL(0, infer_cast_te_midm, 1536, 1)
INFER_CAST_TE_KERNEL(0, infer_cast_te_midm, 6144, 4)
INFER_CAST_TE_KERNEL(0, infer_cast_te_midm, 12288, 8)
INFER_CAST_TE_KERNEL(0, infer_cast_te_midm, 24576, 16)
INFER_CAST_TE_KERNEL(0, infer_cast_te_bigm, 1536, 1)
INFER_CAST_TE_KERNEL(0, infer_cast_te_bigm, 6144, 4)
INFER_CAST_TE_KERNEL(0, infer_cast_te_bigm, 12288, 8)
INFER_CAST_TE_KERNEL(0, infer_cast_te_bigm, 24576, 16)
INFER_CAST_TE_KERNEL(1, infer_cast_te_qtu, true, true)
INFER_CAST_TE_KERNEL(1, infer_cast_te_qtu, true, false)
INFER_CAST_TE_KERNEL(1, infer_cast_te_qtu, false, true)
INFER_CAST_TE_KERNEL(1, infer_cast_te_qtu, false, false)
