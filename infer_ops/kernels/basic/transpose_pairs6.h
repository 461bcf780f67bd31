// The transposes' moves of 6-byte elements by columns (see tile6), shared
// by the transpose kernels and their tests. Each function carries its own
// target; internal linkage, as each includer keeps its own copy.
#pragma once

// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "ryx/cpu_level.h"

namespace ryx3::transpose_blocks {
namespace {

// Elements of 6 bytes (three 2-byte values: the rows an inner extent of 3
// makes), rows [a0, a1) by columns [b0, b1) of one outer slice, moved in
// dst order, column by column. Element by element, as 8-byte words whose
// surplus the next word overwrites, a column costs a load and a store per
// element, and the stores bound the loop. On AVX2 machines (tile6) each
// element is still read as 8 bytes, but two rows' go into the halves of a
// register, and one byte shuffle closes the 2-byte gap between them, so 12
// bytes of dst go by one 16-byte store. On AVX-512 machines (tile6_v4) two
// columns go at once: each row is read 16 bytes (both columns' elements),
// and a word permutation of four rows makes each column's 24 bytes, so a
// load serves two elements and a store four. One core moved
// {8, 4096, 12, 3} 2-byte data about 1.3 times as fast with tile6 as by
// words, and tile6_v4 about 1.4 times as fast again.
//
// Bounds: a store's surplus reaches only into the next two elements of its
// column, which later stores write; a column's last element moves
// exactly, so nothing outside [a0, a1) of a column is written; and a load
// reaches only bytes of its own src row, or the next element of the row
// where there is one.
namespace pairs {

constexpr int E = 6, kStep = 8;

RYX_TARGET_BEGIN("avx2")

// One column: `rows` elements from p, src_row bytes apart, to q.
void column(const char* p, char* q, int64_t src_row, int64_t rows) {
  const __m128i close = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15, 14, 15);
  int64_t a = 0;
  for (; a + kStep < rows; a += kStep, p += kStep * src_row, q += kStep * E) {
    __m128i v[kStep / 2];
    for (int k = 0; k < kStep / 2; ++k) {
      const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * k * src_row));
      const __m128d both = _mm_loadh_pd(_mm_castsi128_pd(lo),
                                        reinterpret_cast<const double*>(p + (2 * k + 1) * src_row));
      v[k] = _mm_shuffle_epi8(_mm_castpd_si128(both), close);
    }
    for (int k = 0; k < kStep / 2; ++k)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 2 * k * E), v[k]);
  }
  for (; a + 1 < rows; ++a, p += src_row, q += E) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    std::memcpy(q, &w, sizeof w);
  }
  std::memcpy(q, p, E);
}

void tile6(const char* s, char* d, int64_t h, int64_t l, int64_t a0, int64_t a1, int64_t b0,
           int64_t b1) {
  for (int64_t b = b0; b < b1; ++b) column(s + (a0 * l + b) * E, d + (b * h + a0) * E, l * E, a1 - a0);
}

RYX_TARGET_END

RYX_TARGET_BEGIN("avx512f,avx512bw,avx512vl")

// Columns b and b + 1 of `rows` rows from p (the element of column b). The
// 16 bytes read per row start at that element when another element follows
// the pair in its row, else 4 bytes before it (inside the element before).
// Four rows' reads make two registers, and one word permutation of the two
// gives a column's 24 bytes of those rows, stored by one 32-byte store.
void column_pair(const char* p, char* q, char* r, int64_t src_row, int64_t rows, bool back) {
  const int64_t shift = back ? -4 : 0;
  // Words of the four rows' reads: row k's at 8k (k < 2 the first register).
  const __m256i first = back ? _mm256_setr_epi16(2, 3, 4, 10, 11, 12, 18, 19, 20, 26, 27, 28, 29,
                                                 30, 31, 31)
                             : _mm256_setr_epi16(0, 1, 2, 8, 9, 10, 16, 17, 18, 24, 25, 26, 27,
                                                 28, 29, 30);
  const __m256i second = back ? _mm256_setr_epi16(5, 6, 7, 13, 14, 15, 21, 22, 23, 29, 30, 31, 31,
                                                  31, 31, 31)
                              : _mm256_setr_epi16(3, 4, 5, 11, 12, 13, 19, 20, 21, 27, 28, 29, 30,
                                                  31, 31, 31);
  int64_t a = 0;
  // A step's last store reaches 8 bytes past its rows: two more rows follow.
  for (; a + kStep + 1 < rows; a += kStep, p += kStep * src_row, q += kStep * E, r += kStep * E) {
    __m256i u[kStep / 4], w[kStep / 4];
    for (int k = 0; k < kStep / 4; ++k) {
      const char* f = p + 4 * k * src_row + shift;
      const __m256i lo = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(f + src_row),
                                             reinterpret_cast<const __m128i*>(f));
      const __m256i hi = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(f + 3 * src_row),
                                             reinterpret_cast<const __m128i*>(f + 2 * src_row));
      u[k] = _mm256_permutex2var_epi16(lo, first, hi);
      w[k] = _mm256_permutex2var_epi16(lo, second, hi);
    }
    for (int k = 0; k < kStep / 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 4 * k * E), u[k]);
    for (int k = 0; k < kStep / 4; ++k) _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + 4 * k * E), w[k]);
  }
  for (; a + 1 < rows; ++a, p += src_row, q += E, r += E) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    std::memcpy(q, &v, sizeof v);
    std::memcpy(&v, p + E, sizeof v);
    std::memcpy(r, &v, sizeof v);
  }
  std::memcpy(q, p, E);
  std::memcpy(r, p + E, E);
}

void tile6_v4(const char* s, char* d, int64_t h, int64_t l, int64_t a0, int64_t a1, int64_t b0,
              int64_t b1) {
  const int64_t src_row = l * E, rows = a1 - a0;
  int64_t b = b0;
  for (; b + 2 <= b1 && (b + 2 < l || b >= 1); b += 2) {
    char* q = d + (b * h + a0) * E;
    column_pair(s + (a0 * l + b) * E, q, q + h * E, src_row, rows, b + 2 >= l);
  }
  for (; b < b1; ++b) column(s + (a0 * l + b) * E, d + (b * h + a0) * E, src_row, rows);
}

RYX_TARGET_END

}  // namespace pairs

}  // namespace
}  // namespace ryx3::transpose_blocks

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
