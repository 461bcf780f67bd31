// Four vectors of 16 int32 as one 64-byte line of saturated int8 codes, for
// the AVX-512 code paths of the int8 kernels (cache stores, quantisation
// rules, smooth quantisation), whatever target attribute each one uses: the
// helper asks only for what its instructions need, so it inlines into any
// AVX-512 caller.
#pragma once

#include <immintrin.h>

namespace ryx3::kernel_detail {

// The packs work within 128-bit lanes: lane L of the bytes holds dwords L of
// a, b, c and d in turn, which the permutation puts back in element order.
// (Four narrowing moves and three inserts cost twice the instructions.)
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i pack_int8_line(
    __m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i bytes = _mm512_packs_epi16(_mm512_packs_epi32(a, b), _mm512_packs_epi32(c, d));
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_epi32(order, bytes);
}

}  // namespace ryx3::kernel_detail
