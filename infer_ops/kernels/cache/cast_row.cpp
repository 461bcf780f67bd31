// The bfloat16-to-float16 row of the slot-mapped cast write: on AVX-512
// machines through the conversion instruction, whole lines at a time, so
// that a cache row can be streamed straight from the registers; elsewhere
// element by element.
// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "framework/framework.h"
#include "kernels/cache/paged_rows.h"
#include "ryx/cpu_level.h"

namespace ryx3::paged {
namespace {

using kernel_detail::narrow_half;

INFER_OPS_MULTIVERSION void cast_portable(const bfloat16* x, float16* y, int64_t n, bool flush) {
  const auto* in = reinterpret_cast<const uint16_t*>(x);
  auto* out = reinterpret_cast<uint16_t*>(y);
  for (int64_t j = 0; j < n; ++j)
    out[j] = narrow_half(infer_ops::fp::from_bits(uint32_t(in[j]) << 16), flush);
}

#define PAGED_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,f16c")))

// 16 bfloat16 values widened (exactly) and narrowed as narrow_half does: the
// instruction rounds to nearest even like it, a NaN is rewritten to 0x7E00
// with its sign and, with flush, a zero or subnormal result to the zero of
// its sign.
PAGED_AVX512 inline __m256i narrow16(__m256i b, bool flush) {
  const __m512 f = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(b), 16));
  __m256i h = _mm512_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256i sg = _mm256_and_si256(h, _mm256_set1_epi16(short(0x8000)));
  const __mmask16 nan = _mm256_cmpgt_epi16_mask(
      _mm256_and_si256(h, _mm256_set1_epi16(0x7FFF)), _mm256_set1_epi16(0x7C00));
  h = _mm256_mask_mov_epi16(h, nan, _mm256_or_si256(sg, _mm256_set1_epi16(0x7E00)));
  if (flush) h = _mm256_mask_mov_epi16(h, _mm256_testn_epi16_mask(h, _mm256_set1_epi16(0x7C00)), sg);
  return h;
}

PAGED_AVX512 void cast_avx512(const bfloat16* x, float16* y, int64_t n, bool flush,
                              bool stream) {
  stream = stream && reinterpret_cast<uintptr_t>(y) % 64 == 0;
  int64_t d = 0;
  for (; d + 32 <= n; d += 32) {
    const __m512i in = _mm512_loadu_si512(x + d);
    const __m256i lo = narrow16(_mm512_castsi512_si256(in), flush);
    const __m256i hi = narrow16(_mm512_extracti64x4_epi64(in, 1), flush);
    const __m512i out = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
    if (stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(y + d), out);
    else _mm512_storeu_si512(y + d, out);
  }
  if (d < n) cast_portable(x + d, y + d, n - d, flush);
}

}  // namespace

void cast_bf16_row(const bfloat16* x, float16* y, int64_t n, bool flush, bool stream) {
  if (::ryx::cpu::runs_v4()) cast_avx512(x, y, n, flush, stream);
  else cast_portable(x, y, n, flush);
}

}  // namespace ryx3::paged
