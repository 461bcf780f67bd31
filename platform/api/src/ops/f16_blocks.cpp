// float16 blocks to and from float through the processor's conversion
// instructions (F16C) where it has them, else element by element. Both give
// the bits of widen_raw / narrow_raw: widening is exact either way (a
// signalling NaN is quieted with its payload kept, as the multiplication in
// the element function does), and the narrowing's NaN and subnormal results
// are brought to the element function's rule (a NaN becomes 0x7E00 with its
// sign; without kept subnormals a result below the normal range becomes the
// zero of its sign).
#include <immintrin.h>

#include "op_common.h"
#include "ryx/cpu_level.h"

namespace quarn::ryx::api::ops {
namespace {

void widen_plain(const uint16_t* h, float* f, int64_t n) {
  for (int64_t i = 0; i < n; ++i) f[i] = infer_ops::fp::f16_to_f32(h[i]);
}
void narrow_plain(const float* f, uint16_t* h, int64_t n, bool keep_subnormal) {
  for (int64_t i = 0; i < n; ++i) h[i] = infer_ops::fp::f32_to_f16(f[i], keep_subnormal);
}

__attribute__((target("avx2,f16c"))) void widen_f16c(const uint16_t* h, float* f, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(f + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
  widen_plain(h + i, f + i, n - i);
}

__attribute__((target("avx2,f16c"))) void narrow_f16c(const float* f, uint16_t* h, int64_t n,
                                                      bool keep_subnormal) {
  const __m128i magnitude = _mm_set1_epi16(0x7FFF), inf = _mm_set1_epi16(0x7C00);
  const __m128i sign = _mm_set1_epi16(int16_t(0x8000)), qnan = _mm_set1_epi16(0x7E00);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i r = _mm256_cvtps_ph(_mm256_loadu_ps(f + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m128i mag = _mm_and_si128(r, magnitude);
    const __m128i s = _mm_and_si128(r, sign);
    const __m128i nan = _mm_cmpgt_epi16(mag, inf);  // magnitudes fit 15 bits: signed compare
    r = _mm_blendv_epi8(r, _mm_or_si128(s, qnan), nan);
    if (!keep_subnormal) {
      const __m128i sub = _mm_cmpeq_epi16(_mm_and_si128(r, inf), _mm_setzero_si128());
      r = _mm_blendv_epi8(r, s, sub);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + i), r);
  }
  narrow_plain(f + i, h + i, n - i, keep_subnormal);
}

struct Converters {
  void (*widen)(const uint16_t*, float*, int64_t);
  void (*narrow)(const float*, uint16_t*, int64_t, bool);
};

const Converters& converters() {
  static const Converters c = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && ::ryx::cpu::has_f16c())
      return Converters{widen_f16c, narrow_f16c};
    return Converters{widen_plain, narrow_plain};
  }();
  return c;
}

}  // namespace

void widen_f16(const uint16_t* h, float* f, int64_t n) { converters().widen(h, f, n); }
void narrow_f16(const float* f, uint16_t* h, int64_t n, bool keep_subnormal) {
  converters().narrow(f, h, n, keep_subnormal);
}

}  // namespace quarn::ryx::api::ops
