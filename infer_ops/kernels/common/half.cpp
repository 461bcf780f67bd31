#include "kernels/common/half.h"

#include <immintrin.h>

#include "framework/launch.h"
#include "kernels/common/isa.h"
#include "ryx/cpu_level.h"

namespace ryx3::kernel_detail {

namespace {

// x86-64-v3 machines have half-precision conversion instructions, which the
// compiler does not use on its own for vectors; the portable loops serve the
// others. The choice is made at run time rather than by multiversioning:
// callers in other sources see only the one declaration.

__attribute__((target("avx2,f16c"))) void widen_f16c(const float16* in, int64_t n, float* out) {
  int64_t j = 0;
  for (; j + 8 <= n; j += 8)
    _mm256_storeu_ps(out + j,
                     _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + j))));
  for (; j < n; ++j) out[j] = widen(in[j]);
}

// The instruction rounds the same way (nearest even, overflow to infinity,
// subnormals kept); NaN is then rewritten to 0x7E00 with its sign and, when
// asked, zero and subnormal results are flushed.
__attribute__((target("avx2,f16c"))) void narrow_f16c(const float* in, int64_t n, float16* out,
                                                      bool flush) {
  const __m128i magnitude = _mm_set1_epi16(0x7FFF);
  const __m128i sign = _mm_set1_epi16(short(0x8000));
  const __m128i inf = _mm_set1_epi16(0x7C00);
  const __m128i qnan = _mm_set1_epi16(0x7E00);
  const __m128i zero = _mm_setzero_si128();
  const __m128i keep = flush ? _mm_setzero_si128() : _mm_set1_epi16(-1);
  int64_t j = 0;
  for (; j + 8 <= n; j += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + j), _MM_FROUND_TO_NEAREST_INT);
    const __m128i mag = _mm_and_si128(h, magnitude);
    const __m128i s = _mm_and_si128(h, sign);
    const __m128i nan = _mm_cmpgt_epi16(mag, inf);
    h = _mm_blendv_epi8(h, _mm_or_si128(s, qnan), nan);
    // No exponent bits: a zero or a subnormal.
    const __m128i tiny = _mm_cmpeq_epi16(_mm_and_si128(h, inf), zero);
    h = _mm_blendv_epi8(h, s, _mm_andnot_si128(keep, tiny));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), h);
  }
  for (; j < n; ++j) out[j] = float16(narrow_half(in[j], flush), float16::from_bits());
}

INFER_OPS_MULTIVERSION void widen_portable(const float16* __restrict__ in, int64_t n,
                                           float* __restrict__ out) {
  for (int64_t j = 0; j < n; ++j) out[j] = widen(in[j]);
}
INFER_OPS_MULTIVERSION void narrow_portable(const float* __restrict__ in, int64_t n,
                                            float16* __restrict__ out, bool flush) {
  for (int64_t j = 0; j < n; ++j) out[j] = float16(narrow_half(in[j], flush), float16::from_bits());
}

}  // namespace

bool has_f16c() {
  static const bool yes = __builtin_cpu_supports("avx2") && ::ryx::cpu::has_f16c();
  return yes;
}

void widen_half_row(const float16* in, int64_t n, float* out) {
  if (has_f16c())
    widen_f16c(in, n, out);
  else
    widen_portable(in, n, out);
}

void narrow_half_row(const float* in, int64_t n, float16* out, bool flush) {
  if (has_f16c())
    narrow_f16c(in, n, out, flush);
  else
    narrow_portable(in, n, out, flush);
}

}  // namespace ryx3::kernel_detail

namespace ryx3 {

Isa machine_isa() {
  static const Isa isa = [] {
    __builtin_cpu_init();
    if (::ryx::cpu::runs_v4()) return Isa::kV4;
    if (::ryx::cpu::runs_v3()) return Isa::kV3;
    return Isa::kBase;
  }();
  return isa;
}

bool machine_bf16_convert() {
  static const bool yes = machine_isa() == Isa::kV4 && ::ryx::cpu::has_bf16_convert();
  return yes;
}

}  // namespace ryx3
