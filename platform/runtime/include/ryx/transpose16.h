// The transpose of a 16 x 16 block of 4-byte units held in sixteen 64-byte
// registers, which the tiled transposes and the row reductions share, and
// the 32 x 32 line tile of 2-byte elements built on it. It
// carries its own AVX-512 target so that it inlines into any caller compiled
// for a set that includes it; internal linkage, as each such caller keeps its
// own copy.
#pragma once

#include <immintrin.h>

namespace ryx {
namespace {

// r[0..16) hold 16 rows of 16 4-byte units; afterwards r[k] holds column k.
__attribute__((target("avx512f"), always_inline)) inline void transpose16x16_32(__m512i* r) {
  __m512i t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 2; ++j) {
      r[4 * i + 2 * j] = _mm512_unpacklo_epi64(t[4 * i + j], t[4 * i + j + 2]);
      r[4 * i + 2 * j + 1] = _mm512_unpackhi_epi64(t[4 * i + j], t[4 * i + j + 2]);
    }
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 4; ++j) {
      t[8 * i + j] = _mm512_shuffle_i32x4(r[8 * i + j], r[8 * i + j + 4], 0x88);
      t[8 * i + j + 4] = _mm512_shuffle_i32x4(r[8 * i + j], r[8 * i + j + 4], 0xdd);
    }
  for (int j = 0; j < 8; ++j) {
    r[j] = _mm512_shuffle_i32x4(t[j], t[j + 8], 0x88);
    r[j + 8] = _mm512_shuffle_i32x4(t[j], t[j + 8], 0xdd);
  }
}

// One half of line_tile32x32_16's interleaved rows (16 rows of 4-byte units)
// transposed and its 16 lines written to dst. Unit q of an interleave holds
// column (q / 4) * 8 + Half * 4 + q % 4. The half is a constant, so every
// line's dst row is too: with the half a loop variable the transposed
// registers went back to the stack and were read again for the stores.
template <bool Stream, int Half>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void line_tile32x32_16_half(
    __m512i* r, char* d, long dst_row) {
  transpose16x16_32(r);
  for (int p = 0; p < 16; ++p) {
    char* q = d + ((p / 4) * 8 + Half * 4 + p % 4) * dst_row;
    if constexpr (Stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(q), r[p]);
    else _mm512_storeu_si512(q, r[p]);
  }
}

// 32 rows of 32 2-byte elements, each row one 64-byte line at s + i *
// src_row, into 32 lines at d + k * dst_row (d[k][i] = s[i][k]), streamed
// past the cache when `Stream`. Rows 2m and 2m + 1 interleaved make, for each
// half of the 128-bit lanes, 16 rows of 4-byte units (an element of each),
// transposed as above. The rows are all read before any is transposed: in
// the common shapes they lie a whole number of pages apart, so their lines
// share one set of the first-level cache, which holds fewer of them than a
// tile has rows; what is kept meanwhile sits in registers.
template <bool Stream>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void line_tile32x32_16(
    const char* s, char* d, long src_row, long dst_row) {
  __m512i r[2][16];
  for (int m = 0; m < 16; ++m) {
    const __m512i x = _mm512_loadu_si512(s + 2 * m * src_row);
    const __m512i y = _mm512_loadu_si512(s + (2 * m + 1) * src_row);
    r[0][m] = _mm512_unpacklo_epi16(x, y);
    r[1][m] = _mm512_unpackhi_epi16(x, y);
  }
  line_tile32x32_16_half<Stream, 0>(r[0], d, dst_row);
  line_tile32x32_16_half<Stream, 1>(r[1], d, dst_row);
}

}  // namespace
}  // namespace ryx
