// The library's hot loops, compiled once per instruction set: RYBLAS_ISA names
// the copy (isa_base, isa_v3, isa_v4) and the compiler flags choose its
// vectors. The streaming kernel is written once over a small vector interface;
// the row loops of the epilogue and the conversions are plain loops the
// compiler vectorises.
// GCC 12 warns about the intrinsics headers' own self-initialised zero vectors.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "ryx_onednn/act.h"
#include "ryx_onednn/row_max.h"
#include "framework/float16.h"
#include "kernels.h"
#if defined(__AVX512F__)
#include "ryx/transpose16.h"
#endif

#ifndef RYBLAS_ISA
#error "RYBLAS_ISA must name the instruction set of this copy"
#endif

namespace quarn::ryx::ryblas::core {
namespace RYBLAS_ISA {
namespace {

template <Elem E> struct Stored;
template <> struct Stored<Elem::F32> { using type = float; };
template <> struct Stored<Elem::F16> { using type = uint16_t; };
template <> struct Stored<Elem::BF16> { using type = uint16_t; };
template <> struct Stored<Elem::I8> { using type = int8_t; };
template <> struct Stored<Elem::I16> { using type = int16_t; };
template <> struct Stored<Elem::I32> { using type = int32_t; };
template <Elem E> using S = typename Stored<E>::type;

template <Elem E>
inline float to_f(S<E> v) {
  if constexpr (E == Elem::F16) return infer_ops::fp::f16_to_f32(v);
  else if constexpr (E == Elem::BF16) return infer_ops::fp::bf16_to_f32(v);
  else return float(v);
}

// ---- vectors ----------------------------------------------------------------
#if defined(__AVX512F__)
using vf = __m512;
constexpr int W = 16;
constexpr int kRowsMax = 6, kColsT = 4, kColsN = 4;  // register blocks
inline vf vzero() { return _mm512_setzero_ps(); }
inline vf vset1(float a) { return _mm512_set1_ps(a); }
inline vf vloadf(const float* p) { return _mm512_loadu_ps(p); }
inline void vstoref(float* p, vf v) { _mm512_storeu_ps(p, v); }
inline vf vfma(vf a, vf b, vf c) { return _mm512_fmadd_ps(a, b, c); }
inline vf vadd(vf a, vf b) { return _mm512_add_ps(a, b); }
inline float vsum(vf v) { return _mm512_reduce_add_ps(v); }
template <Elem E>
inline vf vload(const S<E>* p) {
  if constexpr (E == Elem::F32) return _mm512_loadu_ps(p);
  else if constexpr (E == Elem::F16) return _mm512_cvtph_ps(_mm256_loadu_si256((const __m256i*)p));
  else if constexpr (E == Elem::BF16)
    return _mm512_castsi512_ps(
        _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256((const __m256i*)p)), 16));
  else if constexpr (E == Elem::I8)
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128((const __m128i*)p)));
  else return _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm256_loadu_si256((const __m256i*)p)));
}
#elif defined(__AVX2__)
using vf = __m256;
constexpr int W = 8;
constexpr int kRowsMax = 4, kColsT = 2, kColsN = 2;
inline vf vzero() { return _mm256_setzero_ps(); }
inline vf vset1(float a) { return _mm256_set1_ps(a); }
inline vf vloadf(const float* p) { return _mm256_loadu_ps(p); }
inline void vstoref(float* p, vf v) { _mm256_storeu_ps(p, v); }
inline vf vfma(vf a, vf b, vf c) { return _mm256_fmadd_ps(a, b, c); }
inline vf vadd(vf a, vf b) { return _mm256_add_ps(a, b); }
inline float vsum(vf v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}
template <Elem E>
inline vf vload(const S<E>* p) {
  if constexpr (E == Elem::F32) return _mm256_loadu_ps(p);
  else if constexpr (E == Elem::F16) return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i*)p));
  else if constexpr (E == Elem::BF16)
    return _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i*)p)), 16));
  else if constexpr (E == Elem::I8)
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i*)p)));
  else return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i*)p)));
}
#else
using vf = float;
constexpr int W = 1;
constexpr int kRowsMax = 4, kColsT = 4, kColsN = 4;
inline vf vzero() { return 0.0f; }
inline vf vset1(float a) { return a; }
inline vf vloadf(const float* p) { return *p; }
inline void vstoref(float* p, vf v) { *p = v; }
inline vf vfma(vf a, vf b, vf c) { return a * b + c; }
inline vf vadd(vf a, vf b) { return a + b; }
inline float vsum(vf v) { return v; }
template <Elem E>
inline vf vload(const S<E>* p) { return to_f<E>(*p); }
#endif

// ---- integer vectors: int8 pairs multiplied and summed exactly in int32 --------
#if defined(__AVX512F__)
using vi = __m512i;
constexpr int WI = 32;  // int16 lanes
inline vi vizero() { return _mm512_setzero_si512(); }
inline vi viload16(const int16_t* p) { return _mm512_loadu_si512(p); }
inline vi viload8(const int8_t* p) { return _mm512_cvtepi8_epi16(_mm256_loadu_si256((const __m256i*)p)); }
inline vi vimadd(vi a, vi b, vi c) { return _mm512_add_epi32(c, _mm512_madd_epi16(a, b)); }
inline int32_t visum(vi v) { return _mm512_reduce_add_epi32(v); }
#elif defined(__AVX2__)
using vi = __m256i;
constexpr int WI = 16;
inline vi vizero() { return _mm256_setzero_si256(); }
inline vi viload16(const int16_t* p) { return _mm256_loadu_si256((const __m256i*)p); }
inline vi viload8(const int8_t* p) { return _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i*)p)); }
inline vi vimadd(vi a, vi b, vi c) { return _mm256_add_epi32(c, _mm256_madd_epi16(a, b)); }
inline int32_t visum(vi v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}
#else
using vi = int32_t;
constexpr int WI = 2;
inline vi vizero() { return 0; }
struct Pair { int32_t a, b; };
inline Pair viload16(const int16_t* p) { return {p[0], p[1]}; }
inline Pair viload8(const int8_t* p) { return {p[0], p[1]}; }
inline vi vimadd(Pair a, Pair b, vi c) { return c + a.a * b.a + a.b * b.b; }
inline int32_t visum(vi v) { return v; }
#endif

// Slices of k of this length keep a tile's rows of x and w in the core's
// cache; the slices' sums are added in order, so the order stays fixed.
constexpr int64_t kSliceK = 2048;

// The kernels for few rows on a weight stored [n, k] fetch each weight row
// kPrefetchBytes ahead of its use: with few rows they wait on memory, and
// the processor's own prefetcher alone kept int8 16 x 4096 x 14336 at about
// 80% of the pace of the same loop with it. The fetch for element kk of C
// weight rows ldw apart (a group of columns) in a slice of k elements goes,
// past the slice's end, into the next slice of the same rows (`next_group`
// false: by_column_groups, the group goes on through the next slice) or into
// the start of the next group's rows (true: by_slices, the next group takes
// the same slice).
constexpr int64_t kPrefetchBytes = 1024;
template <int C, class T>
inline void prefetch_group(const T* w, int64_t ldw, int64_t kk, int64_t k, bool next_group) {
  constexpr int64_t ahead = kPrefetchBytes / int64_t(sizeof(T));
  const T* p = next_group && kk + ahead >= k ? w + C * ldw + (kk + ahead - k) : w + kk + ahead;
#pragma GCC unroll 8
  for (int c = 0; c < C; ++c) _mm_prefetch(reinterpret_cast<const char*>(p + c * ldw), _MM_HINT_T0);
}

// The kernels for few rows on a weight stored [n, k] take a group of kColsT
// columns at a time, each in slices of k, each slice by every row block in turn:
// rows(R, i, j0, j1, k0, kn, add) for row block [i, i + R) (R a constant),
// columns [j0, j1) and k [k0, k0 + kn), adding to the earlier slices' sums
// when `add`. The slice of w (kColsT x `slice` elements) stays in the
// first-level cache across the row blocks, and the group's rows of w are
// read from memory start to end; taking every column of the range per slice
// and row block read each weight row from memory a slice at a time (4 KiB of
// float16, 2 KiB of int8, each a page of its own) with the rows of 63 other
// columns between. A column's sums do not depend on the order.
template <class Rows>
inline void by_column_groups(int64_t m, int64_t n0, int64_t n1, int64_t k, int64_t slice, Rows&& rows) {
  using std::integral_constant;
  for (int64_t j0 = n0; j0 < n1; j0 += kColsT) {
    const int64_t j1 = std::min<int64_t>(n1, j0 + kColsT);
    for (int64_t k0 = 0; k0 == 0 || k0 < k; k0 += slice) {
      const int64_t kn = std::min(slice, k - k0);
      const bool add = k0 > 0;
      for (int64_t i = 0; i < m;) {
        const int64_t r = std::min<int64_t>(kRowsMax, m - i);
        if (r == 1) rows(integral_constant<int, 1>{}, i, j0, j1, k0, kn, add);
        else if (r == 2) rows(integral_constant<int, 2>{}, i, j0, j1, k0, kn, add);
        else if (r == 3) rows(integral_constant<int, 3>{}, i, j0, j1, k0, kn, add);
        else if (r == 4) rows(integral_constant<int, 4>{}, i, j0, j1, k0, kn, add);
        else if constexpr (kRowsMax >= 6) {
          if (r == 5) rows(integral_constant<int, 5>{}, i, j0, j1, k0, kn, add);
          else rows(integral_constant<int, 6>{}, i, j0, j1, k0, kn, add);
        }
        i += r;
      }
    }
  }
}

// The same order slice by slice: every group of [n0, n1) takes a slice of k
// before any takes the next (rows(...) as above, k0 from the start of k), so
// that the slice's rows of x stay in the second-level cache over the whole
// range where all of x may not (16 x 14336 as floats: 917 KiB), with the
// fetch at a group's slice end running on into the next group's rows. For
// the float kernel's 7 to 16 rows it took 3-9% less processor time per call
// than by_column_groups. The slices' sums are added in the same order.
template <class Rows>
inline void by_slices(int64_t m, int64_t n0, int64_t n1, int64_t k, int64_t slice, Rows&& rows) {
  for (int64_t s0 = 0; s0 == 0 || s0 < k; s0 += slice)
    by_column_groups(m, n0, n1, std::min(slice, k - s0), slice,
                     [&](auto R, int64_t i, int64_t j0, int64_t j1, int64_t k0, int64_t kn, bool add) {
                       rows(R, i, j0, j1, s0 + k0, kn, add || s0 > 0);
                     });
}

inline auto viload8_part(const int8_t* p, int64_t count) {
  int8_t tmp[WI] = {};
  std::memcpy(tmp, p, size_t(count));
  return viload8(tmp);
}

// acc[r][c] = sum_k xq[r][k] * w[c][k], exactly: xq int16 rows padded with
// zeros to a multiple of WI, w int8 rows of k.
template <int R, int C>
void dot_block_i8(int64_t k, const int16_t* xq, int64_t ldx, const int8_t* w, int64_t ldw,
                  int32_t* acc, int64_t ldacc) {
  vi a[R][C];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) a[r][c] = vizero();
  const int64_t kfull = k - k % WI;
  for (int64_t kk = 0; kk < k; kk += WI) {
    decltype(viload8(w)) wv[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
      wv[c] = kk < kfull ? viload8(w + c * ldw + kk) : viload8_part(w + c * ldw + kk, k - kk);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const auto xv = viload16(xq + r * ldx + kk);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) a[r][c] = vimadd(xv, wv[c], a[r][c]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[r * ldacc + c] = visum(a[r][c]);
}

template <int R>
void stream_rows_i8(int64_t n0, int64_t n1, int64_t k, const int16_t* xq, int64_t ldx,
                    const Matrix& w, int32_t* acc, int64_t ldacc) {
  const int8_t* wp = static_cast<const int8_t*>(w.ptr);
  int64_t j = n0;
  for (; j + kColsT <= n1; j += kColsT)
    dot_block_i8<R, kColsT>(k, xq, ldx, wp + j * w.ld, w.ld, acc + j, ldacc);
  for (; j < n1; ++j) dot_block_i8<R, 1>(k, xq, ldx, wp + j * w.ld, w.ld, acc + j, ldacc);
}

void stream_cols_i8(int64_t m, int64_t n0, int64_t n1, int64_t k, const int16_t* xq, int64_t ldx,
                    const Matrix& w, int32_t* acc, int64_t ldacc) {
  for (int64_t i = 0; i < m;) {
    const int64_t r = std::min<int64_t>(kRowsMax, m - i);
    const int16_t* x = xq + i * ldx;
    int32_t* a = acc + i * ldacc;
    if (r == 1) stream_rows_i8<1>(n0, n1, k, x, ldx, w, a, ldacc);
    else if (r == 2) stream_rows_i8<2>(n0, n1, k, x, ldx, w, a, ldacc);
    else if (r == 3) stream_rows_i8<3>(n0, n1, k, x, ldx, w, a, ldacc);
    else if (r == 4) stream_rows_i8<4>(n0, n1, k, x, ldx, w, a, ldacc);
    else if constexpr (kRowsMax >= 6) {
      if (r == 5) stream_rows_i8<5>(n0, n1, k, x, ldx, w, a, ldacc);
      else stream_rows_i8<6>(n0, n1, k, x, ldx, w, a, ldacc);
    }
    i += r;
  }
}

#if defined(__AVX512F__)
// With AVX512-VNNI four int8 products go into an int32 lane per instruction,
// of an unsigned and a signed byte: w + 128 (its sign bit flipped) times x,
// and the 128 * sum(x) this adds is taken off the row at the end.
#define RYBLAS_VNNI __attribute__((target("avx512vnni")))
// `add`: the sums are added to acc (a later slice of k), else stored with
// the correction of the rows' sums.
template <int R, int C>
RYBLAS_VNNI void dot_block_vnni(int64_t k, const int8_t* x8, int64_t ldx, const int32_t* xsum,
                                const int8_t* w, int64_t ldw, int32_t* acc, int64_t ldacc, bool add) {
  __m512i a[R][C];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) a[r][c] = _mm512_setzero_si512();
  const __m512i flip = _mm512_set1_epi8(int8_t(0x80));
  for (int64_t kk = 0; kk < k; kk += 64) {
    __m512i wv[C];
    const int64_t left = k - kk;
    prefetch_group<C>(w, ldw, kk, k, false);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const __m512i raw = left >= 64 ? _mm512_loadu_si512(w + c * ldw + kk)
                                     : _mm512_maskz_loadu_epi8(~0ull >> (64 - left), w + c * ldw + kk);
      wv[c] = _mm512_xor_si512(raw, flip);  // x is zero past k: the flipped tail adds nothing
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512i xv = _mm512_loadu_si512(x8 + r * ldx + kk);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) a[r][c] = _mm512_dpbusd_epi32(a[r][c], wv[c], xv);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
      acc[r * ldacc + c] = _mm512_reduce_add_epi32(a[r][c]) +
                           (add ? acc[r * ldacc + c] : -128 * xsum[r]);
}

// Sums over [k0, k0 + k).
template <int R>
RYBLAS_VNNI void rows_vnni(int64_t n0, int64_t n1, int64_t k0, int64_t k, const int8_t* x8,
                           int64_t ldx, const int32_t* xsum, const Matrix& w, int32_t* acc,
                           int64_t ldacc, bool add) {
  const int8_t* wp = static_cast<const int8_t*>(w.ptr) + k0;
  x8 += k0;
  int64_t j = n0;
  for (; j + kColsT <= n1; j += kColsT)
    dot_block_vnni<R, kColsT>(k, x8, ldx, xsum, wp + j * w.ld, w.ld, acc + j, ldacc, add);
  for (; j < n1; ++j) dot_block_vnni<R, 1>(k, x8, ldx, xsum, wp + j * w.ld, w.ld, acc + j, ldacc, add);
}

RYBLAS_VNNI void stream_cols_vnni(int64_t m, int64_t n0, int64_t n1, int64_t k, const int8_t* x8,
                                  int64_t ldx, const int32_t* xsum, const Matrix& w, int32_t* acc,
                                  int64_t ldacc) {
  by_column_groups(m, n0, n1, k, kSliceK,
                   [&](auto R, int64_t i, int64_t j0, int64_t j1, int64_t k0, int64_t kn, bool add) {
                     rows_vnni<R>(j0, j1, k0, kn, x8 + i * ldx, ldx, xsum + i, w, acc + i * ldacc,
                                  ldacc, add);
                   });
}

decltype(KernelTable::stream_cols_vnni) vnni_or_null() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512vnni") ? stream_cols_vnni : nullptr;
}

// With AVX512-BF16 two bfloat16 products go into a float lane per
// instruction, twice the products of a float FMA: for bfloat16 x bfloat16
// with few rows, where the float kernel's FMAs, not memory, set the pace.
#define RYBLAS_BF16 __attribute__((target("avx512bf16")))
template <int R, int C>
RYBLAS_BF16 void dot_block_bf16(int64_t k, const uint16_t* xb, int64_t ldx, const uint16_t* w, int64_t ldw,
                                float* acc, int64_t ldacc, bool add) {
  __m512 a[R][C];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) a[r][c] = _mm512_setzero_ps();
  for (int64_t kk = 0; kk < k; kk += 32) {
    __m512bh wv[C];
    const int64_t left = k - kk;
    prefetch_group<C>(w, ldw, kk, k, false);
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      wv[c] = (__m512bh)(left >= 32 ? _mm512_loadu_si512(w + c * ldw + kk)
                                    : _mm512_maskz_loadu_epi16(~0u >> (32 - left), w + c * ldw + kk));
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512bh xv = (__m512bh)_mm512_loadu_si512(xb + r * ldx + kk);  // zero past k
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) a[r][c] = _mm512_dpbf16_ps(a[r][c], xv, wv[c]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c)
      acc[r * ldacc + c] = (add ? acc[r * ldacc + c] : 0.0f) + _mm512_reduce_add_ps(a[r][c]);
}

template <int R>
RYBLAS_BF16 void rows_bf16(int64_t n0, int64_t n1, int64_t k0, int64_t k, const uint16_t* xb, int64_t ldx,
                           const Matrix& w, float* acc, int64_t ldacc, bool add) {
  const uint16_t* wp = static_cast<const uint16_t*>(w.ptr) + k0;
  xb += k0;
  int64_t j = n0;
  for (; j + kColsT <= n1; j += kColsT)
    dot_block_bf16<R, kColsT>(k, xb, ldx, wp + j * w.ld, w.ld, acc + j, ldacc, add);
  for (; j < n1; ++j) dot_block_bf16<R, 1>(k, xb, ldx, wp + j * w.ld, w.ld, acc + j, ldacc, add);
}

// Slices of k as in the float kernel (a multiple of 32), their sums added in
// order, by column groups as the byte-dot kernel.
RYBLAS_BF16 void stream_cols_bf16(int64_t m, int64_t n0, int64_t n1, int64_t k, const uint16_t* xb,
                                  int64_t ldx, const Matrix& w, float* acc, int64_t ldacc) {
  constexpr int64_t kSlice = 2048;
  by_column_groups(m, n0, n1, k, kSlice,
                   [&](auto R, int64_t i, int64_t j0, int64_t j1, int64_t k0, int64_t kn, bool add) {
                     rows_bf16<R>(j0, j1, k0, kn, xb + i * ldx, ldx, w, acc + i * ldacc, ldacc, add);
                   });
}

decltype(KernelTable::stream_cols_bf16) bf16_or_null() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512bf16") ? stream_cols_bf16 : nullptr;
}
#else
decltype(KernelTable::stream_cols_vnni) vnni_or_null() { return nullptr; }
decltype(KernelTable::stream_cols_bf16) bf16_or_null() { return nullptr; }
#endif

// The first `count` (< W) elements at p, the rest zero.
template <Elem E>
inline vf vload_part(const S<E>* p, int64_t count) {
  S<E> tmp[W] = {};
  std::memcpy(tmp, p, size_t(count) * sizeof(S<E>));
  return vload<E>(tmp);
}

// ---- streaming kernel: w stored [n, k], each output a dot product over k ----
// Whether dot_block fetches weight rows ahead, running on into the next
// group's rows at the slice's end (prefetch_group, by_slices).
enum class Fetch { None, NextGroup };

template <Elem E, int R, int C>
void dot_block(int64_t k, const float* xf, int64_t ldx, const S<E>* w, int64_t ldw, float* acc,
               int64_t ldacc, bool add, Fetch fetch) {
  vf a[R][C];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) a[r][c] = vzero();
  const int64_t kfull = k - k % W;
  // One fetch per line of each weight row: a step reads W elements of it.
  constexpr int64_t kLineElems = std::max<int64_t>(W, 64 / int64_t(sizeof(S<E>)));
  for (int64_t kk = 0; kk < k; kk += W) {
    vf wv[C];
    if (fetch != Fetch::None && kk % kLineElems == 0)
      prefetch_group<C>(w, ldw, kk, k, fetch == Fetch::NextGroup);
    if (kk < kfull) {
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) wv[c] = vload<E>(w + c * ldw + kk);
    } else {
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) wv[c] = vload_part<E>(w + c * ldw + kk, k - kk);
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const vf xv = vloadf(xf + r * ldx + kk);  // zero past k
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) a[r][c] = vfma(xv, wv[c], a[r][c]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) acc[r * ldacc + c] = (add ? acc[r * ldacc + c] : 0.0f) + vsum(a[r][c]);
}

// ---- streaming kernel: w stored [k, n], outputs along the stored rows -------
template <Elem E, int R, int C>
void axpy_block(int64_t k, const float* xf, int64_t ldx, const S<E>* w, int64_t ldw, int64_t cols,
                float* acc, int64_t ldacc, bool add) {
  vf a[R][C];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) a[r][c] = vzero();
  const bool full = cols == int64_t(C) * W;
  for (int64_t kk = 0; kk < k; ++kk) {
    const S<E>* row = w + kk * ldw;
    vf wv[C];
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const int64_t left = cols - int64_t(c) * W;
      wv[c] = full || left >= W ? vload<E>(row + c * W)
              : left > 0        ? vload_part<E>(row + c * W, left)
                                : vzero();
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const vf xb = vset1(xf[r * ldx + kk]);
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) a[r][c] = vfma(xb, wv[c], a[r][c]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
    for (int c = 0; c < C; ++c) {
      const int64_t left = cols - int64_t(c) * W;
      float* out = acc + r * ldacc + c * W;
      if (left >= W) {
        vstoref(out, add ? vadd(vloadf(out), a[r][c]) : a[r][c]);
      } else if (left > 0) {
        float tmp[W];
        vstoref(tmp, a[r][c]);
        for (int64_t l = 0; l < left; ++l) out[l] = (add ? out[l] : 0.0f) + tmp[l];
      }
    }
  }
}

// Sums over [k0, k0 + k); `add` adds them to acc instead of storing.
template <Elem E, int R>
void stream_rows(int64_t n0, int64_t n1, int64_t k0, int64_t k, const float* xf, int64_t ldx,
                 const Matrix& w, float* acc, int64_t ldacc, bool add, Fetch fetch = Fetch::None) {
  const S<E>* wp = static_cast<const S<E>*>(w.ptr);
  xf += k0;
  if (w.trans) {  // stored [n, k]
    wp += k0;
    int64_t j = n0;
    for (; j + kColsT <= n1; j += kColsT)
      dot_block<E, R, kColsT>(k, xf, ldx, wp + j * w.ld, w.ld, acc + j, ldacc, add, fetch);
    for (; j < n1; ++j) dot_block<E, R, 1>(k, xf, ldx, wp + j * w.ld, w.ld, acc + j, ldacc, add, fetch);
  } else {  // stored [k, n]
    wp += k0 * w.ld;
    constexpr int64_t span = int64_t(kColsN) * W;
    for (int64_t j = n0; j < n1; j += span)
      axpy_block<E, R, kColsN>(k, xf, ldx, wp + j, w.ld, std::min(span, n1 - j), acc + j, ldacc, add);
  }
}


template <Elem E>
void stream_typed(int64_t m, int64_t n0, int64_t n1, int64_t k, const float* xf, int64_t ldx,
                  const Matrix& w, float* acc, int64_t ldacc) {
  // Few rows of float16 or integer weights stored [n, k] wait on the
  // weight's reads: by slices, a group of columns at a time with its rows
  // fetched ahead. Over one row block the order below reads the same way,
  // and there the fetches cost more than they bring (1 to 4 rows: 5-15%
  // more processor time per call); float weights keep it too (the group
  // order measured no better for them).
  if constexpr (E != Elem::F32) {
    if (w.trans && m > kRowsMax && m <= kStreamRows) {
      by_slices(m, n0, n1, k, kSliceK,
                [&](auto R, int64_t i, int64_t j0, int64_t j1, int64_t k0, int64_t kn, bool add) {
                  stream_rows<E, R>(j0, j1, k0, kn, xf + i * ldx, ldx, w, acc + i * ldacc, ldacc, add,
                                    Fetch::NextGroup);
                });
      return;
    }
  }
  for (int64_t k0 = 0; k0 == 0 || k0 < k; k0 += kSliceK) {
    const int64_t kn = std::min(kSliceK, k - k0);
    const bool add = k0 > 0;
    for (int64_t i = 0; i < m;) {
      const int64_t r = std::min<int64_t>(kRowsMax, m - i);
      const float* x = xf + i * ldx;
      float* a = acc + i * ldacc;
      if (r == 1) stream_rows<E, 1>(n0, n1, k0, kn, x, ldx, w, a, ldacc, add);
      else if (r == 2) stream_rows<E, 2>(n0, n1, k0, kn, x, ldx, w, a, ldacc, add);
      else if (r == 3) stream_rows<E, 3>(n0, n1, k0, kn, x, ldx, w, a, ldacc, add);
      else if (r == 4) stream_rows<E, 4>(n0, n1, k0, kn, x, ldx, w, a, ldacc, add);
      else if constexpr (kRowsMax >= 6) {
        if (r == 5) stream_rows<E, 5>(n0, n1, k0, kn, x, ldx, w, a, ldacc, add);
        else stream_rows<E, 6>(n0, n1, k0, kn, x, ldx, w, a, ldacc, add);
      }
      i += r;
    }
  }
}

void stream_cols(int64_t m, int64_t n0, int64_t n1, int64_t k, const float* xf, int64_t ldx,
                 const Matrix& w, float* acc, int64_t ldacc) {
  switch (w.type) {
    case Elem::F32: return stream_typed<Elem::F32>(m, n0, n1, k, xf, ldx, w, acc, ldacc);
    case Elem::F16: return stream_typed<Elem::F16>(m, n0, n1, k, xf, ldx, w, acc, ldacc);
    case Elem::BF16: return stream_typed<Elem::BF16>(m, n0, n1, k, xf, ldx, w, acc, ldacc);
    case Elem::I8: return stream_typed<Elem::I8>(m, n0, n1, k, xf, ldx, w, acc, ldacc);
    case Elem::I16: return stream_typed<Elem::I16>(m, n0, n1, k, xf, ldx, w, acc, ldacc);
    case Elem::I32: return;
  }
}

// ---- conversions ------------------------------------------------------------
template <Elem E>
void convert_typed(const Matrix& src, int64_t r0, int64_t r1, int64_t cols, float* dst,
                   int64_t ldd) {
  const S<E>* base = static_cast<const S<E>*>(src.ptr);
  for (int64_t r = r0; r < r1; ++r) {
    const S<E>* s = base + r * src.ld;
    float* d = dst + (r - r0) * ldd;
    int64_t c = 0;
    for (; c + W <= cols; c += W) vstoref(d + c, vload<E>(s + c));
    for (; c < cols; ++c) d[c] = to_f<E>(s[c]);
  }
}

void convert_rows(const Matrix& src, int64_t r0, int64_t r1, int64_t cols, float* dst,
                  int64_t ldd) {
  switch (src.type) {
    case Elem::F32: return convert_typed<Elem::F32>(src, r0, r1, cols, dst, ldd);
    case Elem::F16: return convert_typed<Elem::F16>(src, r0, r1, cols, dst, ldd);
    case Elem::BF16: return convert_typed<Elem::BF16>(src, r0, r1, cols, dst, ldd);
    case Elem::I8: return convert_typed<Elem::I8>(src, r0, r1, cols, dst, ldd);
    case Elem::I16: return convert_typed<Elem::I16>(src, r0, r1, cols, dst, ldd);
    case Elem::I32: return convert_typed<Elem::I32>(src, r0, r1, cols, dst, ldd);
  }
}

// Each byte becomes the 16-bit pair (low code, high code): a plain loop over
// words that the compiler turns into shifts of whole vectors.
void unpack_int4(const void* src, int64_t codes, int8_t* dst) {
  const uint8_t* s = static_cast<const uint8_t*>(src);
  const int64_t pairs = codes / 2;
  uint16_t* d = reinterpret_cast<uint16_t*>(dst);  // int8 buffers alias freely here
  for (int64_t i = 0; i < pairs; ++i) {
    const int16_t b = int16_t(s[i]);
    const int16_t lo = int16_t(int16_t(b << 12) >> 12), hi = int16_t(int16_t(b << 8) >> 12);
    d[i] = uint16_t((uint16_t(lo) & 0xFFu) | (uint16_t(hi) << 8));
  }
  if (codes % 2 != 0) dst[codes - 1] = int8_t(int8_t(s[pairs] << 4) >> 4);
}

// ---- transposes -------------------------------------------------------------
void transpose4(const void* src, int64_t lds, int64_t rows, int64_t cols, void* dst, int64_t ldd) {
  const uint32_t* s = static_cast<const uint32_t*>(src);
  uint32_t* d = static_cast<uint32_t*>(dst);
  constexpr int64_t kT = 16;  // tiles that stay in the first-level cache
  for (int64_t j0 = 0; j0 < cols; j0 += kT)
    for (int64_t i0 = 0; i0 < rows; i0 += kT) {
      const int64_t j1 = std::min(cols, j0 + kT), i1 = std::min(rows, i0 + kT);
#if defined(__AVX512F__)
      if (j1 - j0 == kT && i1 - i0 == kT) {
        __m512i r[kT];
        for (int64_t q = 0; q < kT; ++q) r[q] = _mm512_loadu_si512(s + (j0 + q) * lds + i0);
        ::ryx::transpose16x16_32(r);
        for (int64_t q = 0; q < kT; ++q) _mm512_storeu_si512(d + (i0 + q) * ldd + j0, r[q]);
        continue;
      }
#endif
      for (int64_t i = i0; i < i1; ++i)
        for (int64_t j = j0; j < j1; ++j) d[i * ldd + j] = s[j * lds + i];
    }
}

// ---- epilogue ---------------------------------------------------------------
void scale_row(const Epilogue& ep, int64_t i, int64_t n, const void* acc, bool acc_int,
               float* out) {
  const float a = ep.alpha * ep.sx.at(i);
  const float* sw = ep.sw.ptr;
  if (sw != nullptr && ep.sw.per_index) {
    const float inv = 1.0f / ep.sw.qmax;
    if (acc_int) {
      const int32_t* p = static_cast<const int32_t*>(acc);
      for (int64_t j = 0; j < n; ++j) out[j] = a * (sw[j] * inv) * float(p[j]);
    } else {
      const float* p = static_cast<const float*>(acc);
      for (int64_t j = 0; j < n; ++j) out[j] = a * (sw[j] * inv) * p[j];
    }
  } else {
    const float f = a * ep.sw.at(0);
    if (acc_int) {
      const int32_t* p = static_cast<const int32_t*>(acc);
      for (int64_t j = 0; j < n; ++j) out[j] = f * float(p[j]);
    } else {
      const float* p = static_cast<const float*>(acc);
      for (int64_t j = 0; j < n; ++j) out[j] = f * p[j];
    }
  }
}

template <Elem E>
void add_residual(float* v, int64_t n, float beta, const void* res) {
  const S<E>* r = static_cast<const S<E>*>(res);
  for (int64_t j = 0; j < n; ++j) v[j] += beta * to_f<E>(r[j]);
}

template <Elem E>
void store_row(const float* v, int64_t n, void* dst) {
  S<E>* d = static_cast<S<E>*>(dst);
  if constexpr (E == Elem::F32) {
    if (d != v) std::memcpy(d, v, size_t(n) * sizeof(float));  // the product may lie in y
  } else if constexpr (E == Elem::F16) {
    const bool keep = infer_ops::fp::fp16_keeps_subnormals();
    for (int64_t j = 0; j < n; ++j) d[j] = infer_ops::fp::f32_to_f16(v[j], keep);
  } else if constexpr (E == Elem::BF16) {
    const uint32_t away = infer_ops::fp::bf16_ties_away() ? 1u : 0u;
    for (int64_t j = 0; j < n; ++j) {
      uint32_t w;
      std::memcpy(&w, &v[j], 4);
      const uint32_t round = away ? 0x8000u : 0x7FFFu + ((w >> 16) & 1u);
      const bool nan = (w & 0x7FFFFFFFu) > 0x7F800000u;
      d[j] = uint16_t(nan ? 0x7FC0u : (w + round) >> 16);
    }
  }
}

template <class F>
void map(float* v, int64_t n, F f) {
  for (int64_t j = 0; j < n; ++j) v[j] = f(v[j]);
}

float finish_row(const Epilogue& ep, int64_t n, float* v, void* y_row, const void* res_row) {
  // The bias pointer in a local: this copy is built without strict aliasing,
  // so each float stored would otherwise make the loop reload it from ep and
  // leave the loop scalar.
  if (const float* bias = ep.bias; bias != nullptr)
    for (int64_t j = 0; j < n; ++j) v[j] += bias[j];
  int64_t nout = n;
  if (ep.swiglu) {
    nout = n / 2;
    const float* u = v + nout;
    for (int64_t j = 0; j < nout; ++j) v[j] = act::silu(v[j]) * u[j];
  } else {
    switch (ep.act) {
      case api::RELU: map(v, n, act::relu); break;
      case api::SIGMOID: map(v, n, act::sigmoid); break;
      case api::TANH: map(v, n, act::tanh); break;
      case api::GELU: map(v, n, act::gelu_erf); break;
      case api::APPROXIMATE_GELU: map(v, n, act::gelu_tanh); break;
      case api::SWISH: map(v, n, act::silu); break;
      default: break;  // LINEAR
    }
  }
  if (ep.beta != 0.0f) {
    switch (ep.res_type) {
      case Elem::F32: add_residual<Elem::F32>(v, nout, ep.beta, res_row); break;
      case Elem::F16: add_residual<Elem::F16>(v, nout, ep.beta, res_row); break;
      case Elem::BF16: add_residual<Elem::BF16>(v, nout, ep.beta, res_row); break;
      default: break;
    }
  }
  const float mx = row::abs_max(v, nout);  // NaN is passed over
  switch (ep.out_type) {
    case Elem::F32: store_row<Elem::F32>(v, nout, y_row); break;
    case Elem::F16: store_row<Elem::F16>(v, nout, y_row); break;
    case Elem::BF16: store_row<Elem::BF16>(v, nout, y_row); break;
    default: break;
  }
  return mx;
}

}  // namespace

const KernelTable& kernel_table() {
  static const KernelTable table = {stream_cols, stream_cols_i8, vnni_or_null(), convert_rows,
                                    unpack_int4, scale_row, finish_row, bf16_or_null(),
                                    transpose4};
  return table;
}

}  // namespace RYBLAS_ISA
}  // namespace quarn::ryx::ryblas::core
