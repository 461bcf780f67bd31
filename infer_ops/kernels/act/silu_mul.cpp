#include "kernels/act/silu_mul.h"

#include <immintrin.h>

#include "ryx/cpu_level.h"

namespace ryx3::act {
namespace {

template <class T>
struct SigmoidTable {
  float v[65536];
  SigmoidTable() {
    for (uint32_t h = 0; h < 65536; ++h) v[h] = sigmoid_exact(float(T(uint16_t(h), T::from_bits())));
  }
};

}  // namespace

// Built by the first kernel that needs it; the other invocations of that
// launch wait for the one build, which depends on nothing they do.
template <class T>
const float* sigmoid_table() {
  static const SigmoidTable<T> table;
  return table.v;
}

template const float* sigmoid_table<float16>();
template const float* sigmoid_table<bfloat16>();

bool f16_hw_available() {
  static const bool available = __builtin_cpu_supports("avx2") && ::ryx::cpu::has_f16c();
  return available;
}

__attribute__((target("avx2,f16c"))) void silu_mul_f16_hw(const float16* a, const float16* b,
                                                           float16* out, int64_t n,
                                                           bool keep_subnormal,
                                                           const float* table, bool stream) {
  const __m128i exp_mask = _mm_set1_epi16(0x7C00);
  const __m128i abs_mask = _mm_set1_epi16(0x7FFF);
  const __m128i sign_mask = _mm_set1_epi16(short(0x8000));
  const __m128i quiet_nan = _mm_set1_epi16(0x7E00);
  const __m128i flush = keep_subnormal ? _mm_setzero_si128() : _mm_set1_epi16(-1);
  const uint32_t flush_bits = keep_subnormal ? 0u : ~0u;
  int64_t i = 0;
  for (int64_t block = 0; block + 8 <= n; block = i) {
    const int64_t end = block + kBlock < n ? block + kBlock : n;
    __m128i redo = _mm_setzero_si128();  // lanes whose first operand is not finite
    for (; i + 8 <= end; i += 8) {
      const __m128i ha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&a[i].x));
      const __m128i hb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b[i].x));
      // Eight scalar loads beat the gather instruction on the processors
      // we measured; the hot part of the table stays in the first-level cache.
      const float16* pa = a + i;
      const __m256 sg =
          _mm256_setr_ps(table[pa[0].x], table[pa[1].x], table[pa[2].x], table[pa[3].x],
                         table[pa[4].x], table[pa[5].x], table[pa[6].x], table[pa[7].x]);
      const __m256 v = _mm256_mul_ps(_mm256_mul_ps(sg, _mm256_cvtph_ps(ha)), _mm256_cvtph_ps(hb));
      // The conversion rounds to nearest even; NaN becomes 0x7E00 with its
      // sign and, unless kept, a zero or subnormal result its signed zero.
      __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      const __m128i mag = _mm_and_si128(h, abs_mask);
      h = _mm_or_si128(_mm_and_si128(h, sign_mask),
                       _mm_blendv_epi8(mag, quiet_nan, _mm_cmpgt_epi16(mag, exp_mask)));
      const __m128i tiny =
          _mm_and_si128(_mm_cmpeq_epi16(_mm_and_si128(h, exp_mask), _mm_setzero_si128()), flush);
      h = _mm_andnot_si128(_mm_and_si128(tiny, abs_mask), h);
      if (stream) _mm_stream_si128(reinterpret_cast<__m128i*>(&out[i].x), h);
      else _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[i].x), h);
      redo = _mm_or_si128(redo, _mm_cmpeq_epi16(_mm_and_si128(ha, exp_mask), exp_mask));
    }
    // A NaN or infinite first operand takes the scalar form, as in the
    // portable loop (after the streamed stores of the block have landed).
    if (_mm_movemask_epi8(redo) != 0) {
      if (stream) _mm_sfence();
      for (int64_t k = block; k < i; ++k)
        if (non_finite(a[k]))
          out[k].x = f32_to_f16(swiglu_exact(widen1(a[k]), widen1(b[k])), flush_bits);
    }
  }
  for (; i < n; ++i) {
    const float v = non_finite(a[i]) ? swiglu_exact(widen1(a[i]), widen1(b[i]))
                                     : (table[a[i].x] * widen1(a[i])) * widen1(b[i]);
    out[i].x = f32_to_f16(v, flush_bits);
  }
}

__attribute__((target("avx2"))) void silu_mul_bf16_hw(const bfloat16* a, const bfloat16* b,
                                                       bfloat16* out, int64_t n,
                                                       const float* table, bool stream) {
  const __m128i exp_mask = _mm_set1_epi16(0x7F80);
  const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i inf = _mm256_set1_epi32(0x7F800000);
  const __m256i half = _mm256_set1_epi32(0x8000);
  const __m256i quiet_nan = _mm256_set1_epi32(0x7FC0);
  int64_t i = 0;
  for (int64_t block = 0; block + 8 <= n; block = i) {
    const int64_t end = block + kBlock < n ? block + kBlock : n;
    __m128i redo = _mm_setzero_si128();  // lanes whose first operand is not finite
    for (; i + 8 <= end; i += 8) {
      const __m128i ha = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&a[i].x));
      const __m128i hb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&b[i].x));
      const bfloat16* pa = a + i;
      const __m256 sg =
          _mm256_setr_ps(table[pa[0].x], table[pa[1].x], table[pa[2].x], table[pa[3].x],
                         table[pa[4].x], table[pa[5].x], table[pa[6].x], table[pa[7].x]);
      const __m256 fa = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(ha), 16));
      const __m256 fb = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(hb), 16));
      const __m256i w = _mm256_castps_si256(_mm256_mul_ps(_mm256_mul_ps(sg, fa), fb));
      // Half away from zero; every NaN becomes 0x7FC0.
      const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(w, abs_mask), inf);
      const __m256i r =
          _mm256_blendv_epi8(_mm256_srli_epi32(_mm256_add_epi32(w, half), 16), quiet_nan, nan);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(r, r), 0x08);
      if (stream) _mm_stream_si128(reinterpret_cast<__m128i*>(&out[i].x), _mm256_castsi256_si128(packed));
      else _mm_storeu_si128(reinterpret_cast<__m128i*>(&out[i].x), _mm256_castsi256_si128(packed));
      redo = _mm_or_si128(redo, _mm_cmpeq_epi16(_mm_and_si128(ha, exp_mask), exp_mask));
    }
    if (_mm_movemask_epi8(redo) != 0) {
      if (stream) _mm_sfence();
      for (int64_t k = block; k < i; ++k)
        if (non_finite(a[k]))
          out[k].x = infer_ops::fp::f32_to_bf16(swiglu_exact(widen1(a[k]), widen1(b[k])), true);
    }
  }
  for (; i < n; ++i) {
    const float v = non_finite(a[i]) ? swiglu_exact(widen1(a[i]), widen1(b[i]))
                                     : (table[a[i].x] * widen1(a[i])) * widen1(b[i]);
    out[i].x = infer_ops::fp::f32_to_bf16(v, true);
  }
}

}  // namespace ryx3::act
