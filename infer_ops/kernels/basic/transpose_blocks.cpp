// GCC 12 warns about the intrinsics headers' own undefined vectors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include "kernels/basic/transpose_blocks.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "framework/launch.h"
#include "ryx/cpu_level.h"
#include "ryx/kernel.h"
#include "ryx/transpose16.h"
#include "kernels/basic/transpose_pairs6.h"

// How the work is laid out. The tensor is cut into units of about 32 KiB,
// rows of src by columns, about square (a unit touches a page per row it
// reads and per row it writes), dealt out to the invocations in order.
// Inside a unit, elements of 1, 2, 4 or 8 bytes are transposed in 16-byte
// registers, K = 16 / esize elements square at a time, and four such blocks
// side by side fill one 64-byte line of dst, so dst is written in whole lines
// while src is read along its rows. Large outputs are written past the cache
// (streaming stores): nothing reads them before the next kernel, and a line
// written whole need not be fetched first. Rows or columns of two to four
// elements fill no register block; they run as that many streams with the
// extent known at compile time, which the compiler vectorises, and small
// slices of them go many to a unit. Elements of other sizes are copied
// whole: in src order when they are a line or more or the unit has few
// columns, else in dst order so a line of dst is filled at once.
//
// On AVX-512 machines elements of 1, 2 and 4 bytes go by tiles of a line
// square (64 / esize elements each way) held in 64-byte registers: every
// line of src read is used whole and every line of dst is written whole by
// one store. Inside a unit the tiles go along a band of rows, so each of the
// unit's dst rows is written front to back, and the next tile's src lines
// are fetched ahead: the lines of a tile lie in as many rows, one line each,
// which the hardware prefetcher does not follow. One core moved 4-byte
// elements about half again as fast this way as with the 16-byte blocks.
//
// On AVX-512 two narrow shapes move a line at a time as well: rows of four
// 4-byte elements (four lines of src give a line of each of the four dst
// rows) and columns of two 2- or 4-byte elements (a line of each of the two
// src rows gives two lines of dst). One core moved both about 1.4 times as
// fast as by 16-byte blocks and element by element.
//
// Elements of 3, 6 or 12 bytes (an inner extent of 3) go in dst order; those
// of 6 bytes two or four at a time (transpose_pairs6.h), and on AVX-512 those
// of 12 bytes by blocks whose rows are widened to lanes of 16 bytes,
// transposed lane-wise and packed back into whole lines of dst. Blocks of
// 6-byte elements, widened to 8-byte lanes, took one core about twice as
// long as the column moves, for 12 columns and for 256 alike: the permutes
// of a block cost more than the loads and stores they save.

namespace ryx3::transpose_blocks {
namespace {

#define TB_INLINE __attribute__((always_inline)) inline

constexpr int64_t kLine = 64;
constexpr int64_t kUnitBytes = int64_t(32) << 10;    // bytes of one unit of work
constexpr int64_t kStreamBytes = int64_t(8) << 20;   // outputs from this size bypass the cache

template <int E>
TB_INLINE __m128i unpack_lo(__m128i a, __m128i b) {
  if constexpr (E == 1) return _mm_unpacklo_epi8(a, b);
  else if constexpr (E == 2) return _mm_unpacklo_epi16(a, b);
  else if constexpr (E == 4) return _mm_unpacklo_epi32(a, b);
  else return _mm_unpacklo_epi64(a, b);
}
template <int E>
TB_INLINE __m128i unpack_hi(__m128i a, __m128i b) {
  if constexpr (E == 1) return _mm_unpackhi_epi8(a, b);
  else if constexpr (E == 2) return _mm_unpackhi_epi16(a, b);
  else if constexpr (E == 4) return _mm_unpackhi_epi32(a, b);
  else return _mm_unpackhi_epi64(a, b);
}

// r[0..K) hold K rows of K elements; afterwards r[k] holds column k. Each
// round interleaves row i with row i + K/2; log2(K) rounds transpose.
template <int E>
TB_INLINE void transpose_regs(__m128i* r) {
  constexpr int K = 16 / E;
  for (int round = 1; round < K; round *= 2) {
    __m128i t[K];
    for (int i = 0; i < K / 2; ++i) {
      t[2 * i] = unpack_lo<E>(r[i], r[i + K / 2]);
      t[2 * i + 1] = unpack_hi<E>(r[i], r[i + K / 2]);
    }
    for (int i = 0; i < K; ++i) r[i] = t[i];
  }
}

// Rows [a0, a0 + G * K) by columns [b0, b1) of one outer slice, G blocks of K
// rows side by side; with G = 4 every store group fills a line of dst.
template <int E, int G, bool Stream>
INFER_OPS_MULTIVERSION void simd_rows(const char* s, char* d, int64_t h, int64_t l, int64_t a0,
                                      int64_t b0, int64_t b1) {
  constexpr int K = 16 / E;
  const int64_t src_row = l * E, dst_row = h * E;
  int64_t b = b0;
  for (; b + K <= b1; b += K) {
    __m128i r[G][K];
    for (int g = 0; g < G; ++g) {
      const char* p = s + (a0 + g * K) * src_row + b * E;
      for (int k = 0; k < K; ++k)
        r[g][k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k * src_row));
      transpose_regs<E>(r[g]);
    }
    char* q = d + b * dst_row + a0 * E;
    for (int k = 0; k < K; ++k, q += dst_row)
      for (int g = 0; g < G; ++g) {
        if constexpr (Stream) _mm_stream_si128(reinterpret_cast<__m128i*>(q) + g, r[g][k]);
        else _mm_storeu_si128(reinterpret_cast<__m128i*>(q) + g, r[g][k]);
      }
  }
  const int64_t a1 = a0 + G * K;
  for (; b < b1; ++b)
    for (int64_t a = a0; a < a1; ++a) std::memcpy(d + (b * h + a) * E, s + (a * l + b) * E, E);
}

// Tiles of a line square on AVX-512 (see the top of the file).
namespace wide {

RYX_TARGET_BEGIN("avx512f,avx512bw")

template <bool Stream>
TB_INLINE void put(char* q, __m512i v) {
  if constexpr (Stream) _mm512_stream_si512(reinterpret_cast<__m512i*>(q), v);
  else _mm512_storeu_si512(q, v);
}

TB_INLINE __m512i row(const char* s, int64_t src_row, int i) {
  return _mm512_loadu_si512(s + i * src_row);
}

// The unpacks work in 128-bit lanes: of two rows of 1- or 2-byte elements,
// the low (High = false) or high half of each lane, interleaved. Unit q of the
// result holds column (q / H) * 2H + High * H + q % H of both rows, where H is
// the number of the rows' elements per half lane (8 for bytes, 4 for 2 bytes).
template <int E, bool High>
TB_INLINE __m512i pair(__m512i a, __m512i b) {
  if constexpr (E == 1) return High ? _mm512_unpackhi_epi8(a, b) : _mm512_unpacklo_epi8(a, b);
  else return High ? _mm512_unpackhi_epi16(a, b) : _mm512_unpacklo_epi16(a, b);
}

// The tile of 16 rows of 4-byte elements at s: 16 lines of dst at d.
template <bool Stream>
TB_INLINE void tile4(const char* s, char* d, int64_t src_row, int64_t dst_row) {
  __m512i r[16];
  for (int i = 0; i < 16; ++i) r[i] = row(s, src_row, i);
  ::ryx::transpose16x16_32(r);
  for (int k = 0; k < 16; ++k) put<Stream>(d + k * dst_row, r[k]);
}

// 32 rows of 2-byte elements (the runtime's line tile, which the
// operator-API transposes share).
template <bool Stream>
TB_INLINE void tile2(const char* s, char* d, int64_t src_row, int64_t dst_row) {
  ::ryx::line_tile32x32_16<Stream>(s, d, src_row, dst_row);
}

// The tile's rows are read once, all of them before any is transposed: the
// rows of a tile are a whole number of pages apart in the common shapes, so
// their lines share one set of the first-level cache, which holds fewer of
// them than a tile of 1- or 2-byte elements has rows. What is kept meanwhile
// sits in registers and on the stack, where no two lines meet in one set.

// One quarter of tile1's interleaved rows transposed, its 16 lines of dst
// written from the registers. The quarter is a constant, so every line's dst
// row is too: with the quarter a loop variable the transposed registers went
// back to the stack and were read again for the stores.
template <bool Stream, int Quarter>
TB_INLINE void quarter1(__m512i* r, char* d, int64_t dst_row) {
  constexpr int high8 = Quarter / 2, high16 = Quarter % 2;
  ::ryx::transpose16x16_32(r);
  for (int p = 0; p < 16; ++p) {
    const int q = (p / 4) * 8 + high16 * 4 + p % 4;  // the 2-byte unit of the first interleave
    put<Stream>(d + ((q / 8) * 16 + high8 * 8 + q % 8) * dst_row, r[p]);
  }
}

// 64 rows of bytes: rows 4n .. 4n + 3 interleaved twice make, for each
// quarter (which halves of the lanes the two interleaves took), 16 rows of
// 4-byte units (an element of each).
template <bool Stream>
TB_INLINE void tile1(const char* s, char* d, int64_t src_row, int64_t dst_row) {
  __m512i r[4][16];
  for (int n = 0; n < 16; ++n) {
    const __m512i x0 = row(s, src_row, 4 * n), x1 = row(s, src_row, 4 * n + 1);
    const __m512i x2 = row(s, src_row, 4 * n + 2), x3 = row(s, src_row, 4 * n + 3);
    const __m512i lo01 = pair<1, false>(x0, x1), lo23 = pair<1, false>(x2, x3);
    const __m512i hi01 = pair<1, true>(x0, x1), hi23 = pair<1, true>(x2, x3);
    r[0][n] = pair<2, false>(lo01, lo23);
    r[1][n] = pair<2, true>(lo01, lo23);
    r[2][n] = pair<2, false>(hi01, hi23);
    r[3][n] = pair<2, true>(hi01, hi23);
  }
  quarter1<Stream, 0>(r[0], d, dst_row);
  quarter1<Stream, 1>(r[1], d, dst_row);
  quarter1<Stream, 2>(r[2], d, dst_row);
  quarter1<Stream, 3>(r[3], d, dst_row);
}

// One tile of C = 64 / E rows by C columns: src rows from s, dst rows from d.
template <int E, bool Stream>
TB_INLINE void tile(const char* s, char* d, int64_t src_row, int64_t dst_row) {
  if constexpr (E == 4) {
    tile4<Stream>(s, d, src_row, dst_row);
  } else if constexpr (E == 2) {
    tile2<Stream>(s, d, src_row, dst_row);
  } else {
    tile1<Stream>(s, d, src_row, dst_row);
  }
}

// Rows [a0, a1) by columns [b0, b1) of one outer slice, both extents whole
// tiles: the tiles go along each band of C rows, and the src lines of the
// next tile are fetched ahead. Along the rows, not down the columns: when
// src rows are a power of two of 32 KiB or less apart (an 8192-wide matrix
// of 1, 2 or 4 bytes), the lines of a tile fill every way of the second-level
// sets they fall into, and the tile below falls into the same sets, so its
// prefetch pushed out the lines about to be read; the tile beside it is in
// the next sets. One core moved 8192 x 8192 elements of 1, 2 and 4 bytes
// about a fifth faster this way.
template <int E, bool Stream>
void tiles(const char* s, char* d, int64_t h, int64_t l, int64_t a0, int64_t a1, int64_t b0,
           int64_t b1) {
  constexpr int64_t C = 64 / E;
  const int64_t src_row = l * E, dst_row = h * E;
  for (int64_t a = a0; a < a1; a += C) {
    for (int64_t b = b0; b < b1; b += C) {
      // The tile after this one: next along the band, else the start of the next band.
      int64_t na = a, nb = b + C;
      if (nb >= b1) nb = b0, na = a + C;
      if (na < a1) {
        const char* f = s + na * src_row + nb * E;
        for (int64_t i = 0; i < C; ++i) _mm_prefetch(f + i * src_row, _MM_HINT_T0);
      }
      tile<E, Stream>(s + a * src_row + b * E, d + b * dst_row + a * E, src_row, dst_row);
    }
  }
}

// Elements of E = 12 bytes (three 4-byte values, the rows an inner extent of
// 3 makes) by blocks of R = 4N rows and N = 4 columns. Each src row gives N
// elements in one load of 48 bytes, which a word permutation spreads over N
// lanes of Q words (16 bytes) of a register; N rows of them are transposed
// lane-wise, so a register holds one column of N rows; the four such
// registers of a column make its 4N elements, 192 bytes, which two-register
// word permutations pack into three whole lines of dst. Per element that is
// a small fraction of a load, a store and three shuffles, where moving
// element by element costs a load and a store each, at about a third of
// copy's rate.
template <int E>
struct TripleIndex {
  static constexpr int P = E / 2;            // words of an element
  static constexpr int Q = E == 6 ? 4 : 8;   // words of a lane
  static constexpr int N = 32 / Q;           // lanes of a register
  uint16_t spread[32];                       // lane e of a row: words P e .. P e + P - 1
  uint16_t pack[3][32];                      // line z of a column from groups z and z + 1
  constexpr TripleIndex() : spread{}, pack{} {
    for (int e = 0; e < N; ++e)
      for (int w = 0; w < Q; ++w) spread[Q * e + w] = uint16_t(P * e + (w < P ? w : 0));
    for (int z = 0; z < 3; ++z)
      for (int j = 0; j < 32; ++j) {
        const int k = 32 * z + j, r = k / P, g = r / N, e = r % N;
        pack[z][j] = uint16_t((g - z) * 32 + Q * e + k % P);
      }
  }
};
template <int E>
inline constexpr TripleIndex<E> kTripleIndex{};

// r[0..4) hold 4 rows of 4 16-byte lanes; afterwards r[k] holds column k.
TB_INLINE void transpose4x4(__m512i* r) {
  const __m512i s0 = _mm512_shuffle_i64x2(r[0], r[1], 0x44);
  const __m512i s1 = _mm512_shuffle_i64x2(r[0], r[1], 0xee);
  const __m512i s2 = _mm512_shuffle_i64x2(r[2], r[3], 0x44);
  const __m512i s3 = _mm512_shuffle_i64x2(r[2], r[3], 0xee);
  r[0] = _mm512_shuffle_i64x2(s0, s2, 0x88);
  r[1] = _mm512_shuffle_i64x2(s0, s2, 0xdd);
  r[2] = _mm512_shuffle_i64x2(s1, s3, 0x88);
  r[3] = _mm512_shuffle_i64x2(s1, s3, 0xdd);
}

// Rows [a0, a1) by columns [b0, b1) of one outer slice, at least R rows and
// N columns. The last block of rows or columns is moved back to end at the
// edge and so repeats part of the one before: the same bytes written twice,
// all inside this unit.
template <int E>
void triples(const char* s, char* d, int64_t h, int64_t l, int64_t a0, int64_t a1, int64_t b0,
             int64_t b1) {
  static_assert(E == 12, "6-byte elements go by columns (transpose_pairs6.h)");
  constexpr int N = TripleIndex<E>::N, R = 4 * N;
  const __m512i spread = _mm512_loadu_si512(kTripleIndex<E>.spread);
  const __m512i pack0 = _mm512_loadu_si512(kTripleIndex<E>.pack[0]);
  const __m512i pack1 = _mm512_loadu_si512(kTripleIndex<E>.pack[1]);
  const __m512i pack2 = _mm512_loadu_si512(kTripleIndex<E>.pack[2]);
  constexpr __mmask32 kRow = 0x00FFFFFFu;  // the 24 words of N elements
  const int64_t src_row = l * E, dst_row = h * E;
  const int64_t span = (b1 - b0) * E;  // bytes of a src row in the unit
  for (int64_t a = a0;; a += R) {
    a = std::min(a, a1 - R);
    // The next block's src rows, fetched ahead: the rows are short and the
    // hardware prefetcher does not run ahead of them far enough.
    if (a + 2 * R <= a1) {
      const char* f = s + ((a + R) * l + b0) * E;
      if (span * 2 >= src_row) {
        for (int64_t k = 0; k < R * src_row; k += 64) _mm_prefetch(f + k, _MM_HINT_T0);
      } else {
        for (int i = 0; i < R; ++i)
          for (int64_t k = 0; k < span; k += 64) _mm_prefetch(f + i * src_row + k, _MM_HINT_T0);
      }
    }
    for (int64_t b = b0;; b += N) {
      b = std::min(b, b1 - N);
      __m512i t[4][N];
      const char* p = s + (a * l + b) * E;
      for (int g = 0; g < 4; ++g) {
        for (int e = 0; e < N; ++e)
          t[g][e] = _mm512_permutexvar_epi16(
              spread, _mm512_maskz_loadu_epi16(kRow, p + (g * N + e) * src_row));
        transpose4x4(t[g]);
      }
      char* q = d + (b * h + a) * E;
      for (int c = 0; c < N; ++c, q += dst_row) {
        _mm512_storeu_si512(q, _mm512_permutex2var_epi16(t[0][c], pack0, t[1][c]));
        _mm512_storeu_si512(q + 64, _mm512_permutex2var_epi16(t[1][c], pack1, t[2][c]));
        _mm512_storeu_si512(q + 128, _mm512_permutex2var_epi16(t[2][c], pack2, t[3][c]));
      }
      if (b + N >= b1) break;
    }
    if (a + R >= a1) break;
  }
}

// Rows of four 4-byte elements (a row of src is 16 bytes): 16 rows, four
// lines of src, make one line of each of the four dst rows. Two-register
// permutes gather each column's elements of two lines, lane shuffles put
// the halves of four lines together. Rows [a0, a1) of one slice, from a0 in
// steps of 16; returns the first row not moved. With `stream` (dst lines
// aligned), the lines go past the cache.
struct Rows4Index {
  uint32_t lo[16], hi[16];  // columns 0, 1 and 2, 3 of two lines
  constexpr Rows4Index() : lo{}, hi{} {
    for (int j = 0; j < 16; ++j) {
      const uint32_t line = uint32_t(j / 4 % 2), row = uint32_t(j % 4), col = uint32_t(j / 8);
      lo[j] = line * 16 + 4 * row + col;
      hi[j] = lo[j] + 2;
    }
  }
};
inline constexpr Rows4Index kRows4{};

template <bool Stream>
int64_t rows4(const char* s, char* d, int64_t h, int64_t a0, int64_t a1) {
  const __m512i lo = _mm512_loadu_si512(kRows4.lo), hi = _mm512_loadu_si512(kRows4.hi);
  const int64_t dst_row = h * 4;
  int64_t a = a0;
  for (; a + 16 <= a1; a += 16) {
    const char* p = s + a * 16;
    const __m512i z0 = row(p, 64, 0), z1 = row(p, 64, 1), z2 = row(p, 64, 2), z3 = row(p, 64, 3);
    const __m512i c01a = _mm512_permutex2var_epi32(z0, lo, z1);
    const __m512i c23a = _mm512_permutex2var_epi32(z0, hi, z1);
    const __m512i c01b = _mm512_permutex2var_epi32(z2, lo, z3);
    const __m512i c23b = _mm512_permutex2var_epi32(z2, hi, z3);
    char* q = d + a * 4;
    put<Stream>(q, _mm512_shuffle_i32x4(c01a, c01b, 0x44));
    put<Stream>(q + dst_row, _mm512_shuffle_i32x4(c01a, c01b, 0xEE));
    put<Stream>(q + 2 * dst_row, _mm512_shuffle_i32x4(c23a, c23b, 0x44));
    put<Stream>(q + 3 * dst_row, _mm512_shuffle_i32x4(c23a, c23b, 0xEE));
  }
  return a;
}

// Columns of two E-byte elements (E = 2 or 4): the two rows of src
// interleaved, a line of each per step into two lines of dst by
// two-register permutes; the elements before dst's first line boundary and
// after its last one move one at a time. `count` consecutive slices of
// `slice` bytes, columns [b0, b1) of each.
template <int E>
struct Zip2Index {
  static constexpr int N = 64 / E;  // elements of a line
  uint16_t v[2][32];                // as words: E / 2 of them per element
  constexpr Zip2Index() : v{} {
    constexpr int W = E / 2;
    for (int half = 0; half < 2; ++half)
      for (int j = 0; j < N; ++j)
        for (int w = 0; w < W; ++w)
          v[half][j * W + w] = uint16_t(((j % 2) * N + half * N / 2 + j / 2) * W + w);
  }
};
template <int E>
inline constexpr Zip2Index<E> kZip2{};

template <int E>
void zip2(const char* s, char* d, int64_t l, int64_t b0, int64_t b1, int64_t count,
          int64_t slice, bool stream) {
  static_assert(E == 2 || E == 4);
  constexpr int64_t N = 64 / E;
  const __m512i i0 = _mm512_loadu_si512(kZip2<E>.v[0]), i1 = _mm512_loadu_si512(kZip2<E>.v[1]);
  const auto one = [&](const char* sv, char* dv, int64_t b) {
    std::memcpy(dv + 2 * b * E, sv + b * E, E);
    std::memcpy(dv + (2 * b + 1) * E, sv + (l + b) * E, E);
  };
  for (int64_t o = 0; o < count; ++o, s += slice, d += slice) {
    int64_t b = b0;
    if (stream)
      for (; b < b1 && reinterpret_cast<uintptr_t>(d + 2 * b * E) % 64 != 0; ++b) one(s, d, b);
    for (; b + N <= b1; b += N) {
      const __m512i x0 = _mm512_loadu_si512(s + b * E), x1 = _mm512_loadu_si512(s + (l + b) * E);
      char* q = d + 2 * b * E;
      const __m512i y0 = _mm512_permutex2var_epi16(x0, i0, x1);
      const __m512i y1 = _mm512_permutex2var_epi16(x0, i1, x1);
      if (stream) {
        put<true>(q, y0);
        put<true>(q + 64, y1);
      } else {
        put<false>(q, y0);
        put<false>(q + 64, y1);
      }
    }
    for (; b < b1; ++b) one(s, d, b);
  }
}

RYX_TARGET_END

}  // namespace wide

// Element by element, dst order: the rows and columns that fill no register block.
template <int E>
INFER_OPS_MULTIVERSION void scalar_tile(const char* s, char* d, int64_t h, int64_t l, int64_t a0,
                                        int64_t a1, int64_t b0, int64_t b1) {
  for (int64_t b = b0; b < b1; ++b)
    for (int64_t a = a0; a < a1; ++a) std::memcpy(d + (b * h + a) * E, s + (a * l + b) * E, E);
}

// One element of e bytes, 0 < e < 64: at most four moves, the last of them
// overlapping the ones before (the same bytes twice), so no loop depends on e.
TB_INLINE void copy_short(char* d, const char* s, int64_t e) {
  const auto move = [&](int64_t at, auto word) {
    std::memcpy(&word, s + at, sizeof word);
    std::memcpy(d + at, &word, sizeof word);
  };
  if (e >= 32) {
    move(0, __m128i()), move(16, __m128i()), move(e - 32, __m128i()), move(e - 16, __m128i());
  } else if (e >= 16) {
    move(0, __m128i()), move(e - 16, __m128i());
  } else if (e >= 8) {
    move(0, uint64_t()), move(e - 8, uint64_t());
  } else if (e >= 4) {
    move(0, uint32_t()), move(e - 4, uint32_t());
  } else if (e >= 2) {
    move(0, uint16_t()), move(e - 2, uint16_t());
  } else {
    *d = *s;
  }
}

// One element of e bytes, e a multiple of 16, past the cache.
TB_INLINE void stream_copy(char* d, const char* s, int64_t e) {
  for (int64_t i = 0; i < e; i += 16)
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
}

// Rows [a0, a1) by columns [b0, b1) of elements of e bytes (not 1, 2, 4 or 8).
template <bool Stream>
INFER_OPS_MULTIVERSION void wide_tile(const char* s, char* d, int64_t h, int64_t l, int64_t e,
                                      int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
  const auto copy = [e](char* to, const char* from) {
    if constexpr (Stream) stream_copy(to, from, e);
    else if (e < kLine) copy_short(to, from, e);
    else std::memcpy(to, from, size_t(e));
  };
  // Whole lines, or a few columns (a few streams of dst): in src order.
  if (e >= kLine || b1 - b0 <= 16) {
    for (int64_t a = a0; a < a1; ++a)
      for (int64_t b = b0; b < b1; ++b) copy(d + (b * h + a) * e, s + (a * l + b) * e);
  } else {
    for (int64_t b = b0; b < b1; ++b)
      for (int64_t a = a0; a < a1; ++a) copy(d + (b * h + a) * e, s + (a * l + b) * e);
  }
}

// wide_tile for elements of E bytes known at compile time (the short rows that
// an inner extent of 3 makes: 3, 6 or 12 bytes). Always in dst order: each
// dst row of the unit is written front to back while the unit's src rows,
// about 32 KiB, stay in the first-level cache. In src order the few dst rows
// written side by side lie h * E bytes apart, for the common extents a
// whole number of pages, so they all fall into one set of that cache. Each
// element moves as one word of the next power of two, W >= E bytes, whose
// surplus the next element's store overwrites; the last element of each run
// moves exactly, so nothing past the run is written, and the last element of
// src, always last in its run, is never read past. Eight elements go per
// step, all eight loads before the stores: the loads are independent, and
// the loop's own work no longer comes between each load and its store.
template <int E>
INFER_OPS_MULTIVERSION void fixed_tile(const char* s, char* d, int64_t h, int64_t l, int64_t a0,
                                       int64_t a1, int64_t b0, int64_t b1) {
  constexpr int W = E <= 4 ? 4 : E <= 8 ? 8 : 16;
  constexpr int kStep = 8;
  struct Word {
    unsigned char v[W];
  };
  const int64_t src_row = l * E;
  for (int64_t b = b0; b < b1; ++b) {
    const char* p = s + (a0 * l + b) * E;
    char* q = d + (b * h + a0) * E;
    int64_t a = a0;
    // A step's last element is followed by another of the run.
    for (; a + kStep < a1; a += kStep, p += kStep * src_row, q += kStep * E) {
      Word w[kStep];
      for (int k = 0; k < kStep; ++k) std::memcpy(&w[k], p + k * src_row, W);
      for (int k = 0; k < kStep; ++k) std::memcpy(q + k * E, &w[k], W);
    }
    for (; a + 1 < a1; ++a, p += src_row, q += E) {
      Word w;
      std::memcpy(&w, p, W);
      std::memcpy(q, &w, W);
    }
    std::memcpy(q, p, E);
  }
}


// Rows of L <= 4 elements: src is read in order, dst written as L streams,
// for `count` consecutive slices of `slice` bytes (small slices come many to
// a unit).
template <int E, int L>
INFER_OPS_MULTIVERSION void short_rows(const char* s, char* d, int64_t h, int64_t a0, int64_t a1,
                                       int64_t count, int64_t slice) {
  for (int64_t o = 0; o < count; ++o, s += slice, d += slice)
    for (int64_t a = a0; a < a1; ++a)
      for (int b = 0; b < L; ++b) std::memcpy(d + (b * h + a) * E, s + (a * L + b) * E, E);
}

// Columns of H <= 4 elements: H streams of src interleaved into dst in order.
template <int E, int H>
INFER_OPS_MULTIVERSION void short_cols(const char* s, char* d, int64_t l, int64_t b0, int64_t b1,
                                       int64_t count, int64_t slice) {
  for (int64_t o = 0; o < count; ++o, s += slice, d += slice)
    for (int64_t b = b0; b < b1; ++b)
      for (int a = 0; a < H; ++a) std::memcpy(d + (b * H + a) * E, s + (a * l + b) * E, E);
}

struct Units {
  int64_t rows, cols;            // extent of one unit
  int64_t row_units, col_units;  // units along h and along l
};

Units units(int64_t h, int64_t l, int64_t rows, int64_t cols) {
  rows = std::clamp<int64_t>(rows, 1, h);
  cols = std::clamp<int64_t>(cols, 1, l);
  return {rows, cols, (h + rows - 1) / rows, (l + cols - 1) / cols};
}

// Units of about kUnitBytes, rows a multiple of `rows_step`, columns of
// `cols_step`, about square in elements: a unit touches one page per row it
// reads and one per row it writes, so a square unit moves the most bytes per
// page. When the rows are shorter than that, a unit takes more of them.
Units square_units_of(int64_t h, int64_t l, int64_t e, int64_t rows_step, int64_t cols_step,
                      int64_t unit_bytes) {
  const int64_t elems = std::max<int64_t>(1, unit_bytes / e);
  int64_t rows = rows_step * std::max<int64_t>(1, int64_t(std::sqrt(double(elems))) / rows_step);
  int64_t cols = std::max<int64_t>(cols_step, elems / rows / cols_step * cols_step);
  if (cols > l) {
    cols = l;
    rows = std::max<int64_t>(rows_step, elems / l / rows_step * rows_step);
  }
  return units(h, l, rows, cols);
}

// Every invocation of a launch asks for the same units, and most of a
// launch's invocations have few units or none, so a thread keeps the last
// answer: the square root and the divisions were a tenth of the time of a
// launch over a few megabytes on one core.
Units square_units(int64_t h, int64_t l, int64_t e, int64_t rows_step, int64_t cols_step,
                   int64_t unit_bytes = kUnitBytes) {
  struct Last {
    int64_t key[6];
    Units u;
  };
  thread_local Last last{{-1, -1, -1, -1, -1, -1}, {}};
  const int64_t key[6] = {h, l, e, rows_step, cols_step, unit_bytes};
  if (std::equal(key, key + 6, last.key)) return last.u;
  last.u = square_units_of(h, l, e, rows_step, cols_step, unit_bytes);
  std::copy(key, key + 6, last.key);
  return last.u;
}

// This invocation's share of n items dealt out in runs of `granule`. With
// fewer runs than invocations, those from the first without a run on have
// nothing to do, and the runtime is told so: it starts none of them and
// weighs only the working ones before it shares the launch or wakes a
// thread. Each empty invocation was a call, and the launch shared them all:
// transposes of 32-36 KiB on 13 threads took 11-41 us a call on a loaded
// machine, 3.5-7.6 us with the empty invocations left out.
ryx::Slice my_slice(int64_t n, int64_t granule) {
  const int64_t runs = (n + granule - 1) / granule;
  if (runs < int64_t(ryx::cluster_num()) * ryx::core_num()) ryx::idle_from(runs);
  return ryx::worker_slice(n, granule);
}

// Runs body(o, a0, a1, b0, b1) for every unit of this invocation, which
// takes whole runs of `granule` consecutive units.
template <class Body>
void for_my_units(int64_t outer, int64_t h, int64_t l, const Units& u, Body&& body,
                  int64_t granule = 1) {
  const int64_t per_outer = u.row_units * u.col_units;
  const ryx::Slice mine = my_slice(outer * per_outer, granule);
  if (mine.begin >= mine.end) return;
  // The first unit's place by division, the others by counting on: many
  // small slices make many units.
  int64_t o = mine.begin / per_outer, r = (mine.begin % per_outer) / u.col_units,
          c = mine.begin % u.col_units;
  for (int64_t i = mine.begin; i < mine.end; ++i) {
    const int64_t a0 = r * u.rows, b0 = c * u.cols;
    body(o, a0, std::min(h, a0 + u.rows), b0, std::min(l, b0 + u.cols));
    if (++c == u.col_units) {
      c = 0;
      if (++r == u.row_units) r = 0, ++o;
    }
  }
}

bool aligned(const void* p, int64_t to) { return reinterpret_cast<uintptr_t>(p) % uint64_t(to) == 0; }

// The short extent (2, 3 or 4) as a compile-time constant.
template <int E>
void short_rows_of(const char* s, char* d, int64_t h, int64_t l, int64_t a0, int64_t a1,
                   int64_t count, int64_t slice) {
  if (l == 2) short_rows<E, 2>(s, d, h, a0, a1, count, slice);
  else if (l == 3) short_rows<E, 3>(s, d, h, a0, a1, count, slice);
  else short_rows<E, 4>(s, d, h, a0, a1, count, slice);
}
template <int E>
void short_cols_of(const char* s, char* d, int64_t h, int64_t l, int64_t b0, int64_t b1,
                   int64_t count, int64_t slice) {
  if (h == 2) short_cols<E, 2>(s, d, l, b0, b1, count, slice);
  else if (h == 3) short_cols<E, 3>(s, d, l, b0, b1, count, slice);
  else short_cols<E, 4>(s, d, l, b0, b1, count, slice);
}

// Rows [a0, a1) by columns [b0, b1) of one outer slice in 16-byte blocks of
// K rows, P = 4K rows to a line of dst, rows short of a block element by element.
template <int E>
void blocks(const char* s, char* d, int64_t h, int64_t l, int64_t a0, int64_t a1, int64_t b0,
            int64_t b1, bool stream) {
  constexpr int K = 16 / E;
  constexpr int64_t P = 4 * K;
  int64_t a = a0;
  for (; a + P <= a1; a += P) {
    if (stream) simd_rows<E, 4, true>(s, d, h, l, a, b0, b1);
    else simd_rows<E, 4, false>(s, d, h, l, a, b0, b1);
  }
  for (; a + K <= a1; a += K) simd_rows<E, 1, false>(s, d, h, l, a, b0, b1);
  if (a < a1) scalar_tile<E>(s, d, h, l, a, a1, b0, b1);
}

// The AVX-512 form of a swap of E-byte elements, h and l at least a tile
// (64 / E). Units of 256 rows by 512 bytes of columns: a unit's dst rows
// take 256 elements each, a whole number of lines, and its src is read in
// runs of 512 bytes. Edges short of a tile take the 16-byte blocks.
template <int E>
void swap_tiles(const char* src, char* dst, int64_t outer, int64_t h, int64_t l, bool stream) {
  constexpr int64_t C = 64 / E;
  const int64_t slice = h * l * E;
  const Units u = units(h, l, 256, 512 / E);
  for_my_units(outer, h, l, u, [&](int64_t o, int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    const char* s = src + o * slice;
    char* d = dst + o * slice;
    const int64_t af = a0 + (a1 - a0) / C * C, bf = b0 + (b1 - b0) / C * C;
    if (af > a0 && bf > b0) {
      if (stream) wide::tiles<E, true>(s, d, h, l, a0, af, b0, bf);
      else wide::tiles<E, false>(s, d, h, l, a0, af, b0, bf);
    }
    if (bf < b1) blocks<E>(s, d, h, l, a0, af, bf, b1, stream);
    if (af < a1) blocks<E>(s, d, h, l, af, a1, b0, b1, false);
  });
  if (stream) _mm_sfence();
}

template <int E>
void swap_small(const char* src, char* dst, int64_t outer, int64_t h, int64_t l, bool big) {
  constexpr int K = 16 / E;
  constexpr int64_t P = 4 * K;  // rows whose elements fill one line of dst
  const int64_t slice = h * l * E;
  // Rows or columns of at most four elements fill no register block; they
  // run as a few streams with the short extent known at compile time.
  if ((l <= 4 && l < K) || (h <= 4 && h < P)) {
    const bool rows = l <= 4 && l < K;
    // Columns of two 2- or 4-byte elements interleave two rows a line at a time.
    const bool zip = (E == 2 || E == 4) && !rows && h == 2 && ::ryx::cpu::runs_v4();
    const auto cols = [&](const char* s, char* d, int64_t b0, int64_t b1, int64_t count,
                          bool stream) {
      if constexpr (E == 2 || E == 4) {
        if (zip) {
          wide::zip2<E>(s, d, l, b0, b1, count, slice, stream);
          return;
        }
      }
      short_cols_of<E>(s, d, h, l, b0, b1, count, slice);
    };
    // Slices of less than half a unit are taken whole, several to a unit.
    if (slice <= kUnitBytes / 2) {
      const ryx::Slice mine = my_slice(outer, kUnitBytes / slice);
      const int64_t count = mine.end - mine.begin;
      if (count <= 0) return;
      const char* s = src + mine.begin * slice;
      char* d = dst + mine.begin * slice;
      if (rows) short_rows_of<E>(s, d, h, l, 0, h, count, slice);
      else cols(s, d, 0, l, count, false);
      return;
    }
    const bool stream = big && zip;
    const Units u = rows ? units(h, l, kUnitBytes / (l * E), l) : units(h, l, h, kUnitBytes / (h * E));
    for_my_units(outer, h, l, u, [&](int64_t o, int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
      if (rows) short_rows_of<E>(src + o * slice, dst + o * slice, h, l, a0, a1, 1, slice);
      else cols(src + o * slice, dst + o * slice, b0, b1, 1, stream);
    });
    if (stream) _mm_sfence();
    return;
  }
  const bool stream = big && aligned(dst, kLine) && (h * E) % kLine == 0;
  if constexpr (E <= 4) {
    if (h >= P && l >= P && ::ryx::cpu::runs_v4()) {
      swap_tiles<E>(src, dst, outer, h, l, stream);
      return;
    }
  }
  const Units u = square_units(h, l, E, P, K);
  // Rows of four 4-byte elements: a line of each dst row from four lines of src.
  if constexpr (E == 4) {
    if (l == 4 && ::ryx::cpu::runs_v4()) {
      for_my_units(outer, h, l, u, [&](int64_t o, int64_t a0, int64_t a1, int64_t, int64_t) {
        const char* s = src + o * slice;
        char* d = dst + o * slice;
        const int64_t a = stream ? wide::rows4<true>(s, d, h, a0, a1)
                                 : wide::rows4<false>(s, d, h, a0, a1);
        if (a < a1) blocks<E>(s, d, h, l, a, a1, 0, l, false);
      });
      if (stream) _mm_sfence();
      return;
    }
  }
  for_my_units(outer, h, l, u, [&](int64_t o, int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    blocks<E>(src + o * slice, dst + o * slice, h, l, a0, a1, b0, b1, stream);
  });
  if (stream) _mm_sfence();
}

// Units of 6-byte elements an invocation takes together. The runtime deals
// a launch's invocations to its threads in turn, so with one unit each the
// neighbouring bands of rows of a slice went to different threads at once:
// each thread wrote runs of about 21 lines into every dst row, and the
// threads met in the lines where their runs join. Eight units make runs 8
// times as long. All cores (13 threads), {8, 4096, 12, 3} 2-byte data: 27-35%
// of a copy's rate with one unit, 57-76% with 4, 65-87% with 8, 66-72% with
// 16; one core alike.
constexpr int64_t kSixGranule = 8;

// Elements of any other size.
void swap_wide(const char* src, char* dst, int64_t outer, int64_t h, int64_t l, int64_t e,
               bool big) {
  // 6-byte elements go column by column (transpose_pairs6.h), which reads
  // each src line of a unit once per column: half a unit keeps those lines
  // in the first-level cache beside the dst lines (one core moved
  // {8, 4096, 12, 3} 2-byte data about 1.4 times as fast as in whole units).
  const Units u = e >= kLine ? units(h, l, 1, std::max<int64_t>(1, kUnitBytes / e))
                             : square_units(h, l, e, (kLine + e - 1) / e, 1,
                                            e == 6 ? kUnitBytes / 2 : kUnitBytes);
  const bool stream = e % 16 == 0 && big && aligned(dst, 16);
  const int64_t slice = h * l * e;
  const bool v4 = ::ryx::cpu::runs_v4(), v3 = ::ryx::cpu::runs_v3();
  for_my_units(outer, h, l, u, [&](int64_t o, int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    const char* s = src + o * slice;
    char* d = dst + o * slice;
    if (stream) wide_tile<true>(s, d, h, l, e, a0, a1, b0, b1);
    else if (e == 3) fixed_tile<3>(s, d, h, l, a0, a1, b0, b1);
    else if (e == 6 && v4) pairs::tile6_v4(s, d, h, l, a0, a1, b0, b1);
    else if (e == 6 && v3) pairs::tile6(s, d, h, l, a0, a1, b0, b1);
    else if (e == 6) fixed_tile<6>(s, d, h, l, a0, a1, b0, b1);
    else if (e == 12 && v4 && a1 - a0 >= 16 && b1 - b0 >= 4) wide::triples<12>(s, d, h, l, a0, a1, b0, b1);
    else if (e == 12) fixed_tile<12>(s, d, h, l, a0, a1, b0, b1);
    else wide_tile<false>(s, d, h, l, e, a0, a1, b0, b1);
  }, e == 6 ? kSixGranule : 1);
  if (stream) _mm_sfence();
}

}  // namespace

bool swap(const char* src, char* dst, int64_t outer, int64_t h, int64_t l, int64_t esize) {
  if (outer <= 0 || h <= 0 || l <= 0 || esize <= 0) return true;
  int64_t bytes;
  if (__builtin_mul_overflow(outer, h, &bytes) || __builtin_mul_overflow(bytes, l, &bytes) ||
      __builtin_mul_overflow(bytes, esize, &bytes))
    return false;
  if (h == 1 || l == 1) {  // nothing moves relative to anything else: a copy
    const ryx::Slice mine = my_slice(bytes, kUnitBytes);
    if (mine.begin < mine.end) std::memcpy(dst + mine.begin, src + mine.begin, size_t(mine.end - mine.begin));
    return true;
  }
  const bool big = bytes >= kStreamBytes;
  switch (esize) {
    case 1: swap_small<1>(src, dst, outer, h, l, big); break;
    case 2: swap_small<2>(src, dst, outer, h, l, big); break;
    case 4: swap_small<4>(src, dst, outer, h, l, big); break;
    case 8: swap_small<8>(src, dst, outer, h, l, big); break;
    default: swap_wide(src, dst, outer, h, l, esize, big);
  }
  return true;
}

}  // namespace ryx3::transpose_blocks
