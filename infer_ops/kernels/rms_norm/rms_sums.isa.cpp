// The RMS kernels' vector loops, built once per instruction set (see
// kernels/common/isa.h).
//
// The sums of squares: sixteen rows at a time, each summed in ascending
// column order as the host sums it, with the rows in the lanes of vectors.
// Blocks of W columns of W rows are loaded straight from the rows, converted
// in registers and transposed there, so that one vector addition advances W
// rows by one column. W is the widest vector of the build (4, 8 or 16
// floats); every width gives the same bits.
//
// The normalised rows: o_j = ((v_j * rstd) * g_j) + b_j from the values in
// registers, stored as T (and the values themselves when asked), with
// streaming stores for outputs too large to stay cached.
//
// The int8 forms: each chunk's values to code in one pass from registers
// (normalised, rounded to T, smoothed, z_add stored, the row's largest |t|
// folded in), then the codes of the row from those values.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kernels/rms_norm/rms_rows.h"

// The shuffle masks are vectors built at compile time; the warning about
// passing vectors wider than the baseline's registers concerns calls between
// objects built for different machines, which these never are.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "kernels/common/lane_convert.h"

#ifndef INFER_KERNEL_ISA
#error "INFER_KERNEL_ISA must name the instruction set of this copy"
#endif

namespace ryx3::rms_rows {
namespace {

// The values of columns [j, j + W) of a row, as value() gives them.
template <int W, class T, Src S>
__attribute__((always_inline)) inline typename Vec<W>::f lanes_at(const T* x, const T* y, int64_t j,
                                                                 bool flush, bool away) {
  if constexpr (S == Src::kX) {
    return load_lanes<W>(x + j);
  } else {
    const typename Vec<W>::f s = load_lanes<W>(x + j) + load_lanes<W>(y + j);
    if constexpr (S == Src::kSum) return s;
    else return round_lanes<T, W>(s, flush, away);
  }
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline void squares(const T* x, const T* y, int64_t n, int g,
                                                   bool flush, bool away, float* acc) {
  using F = typename Vec<W>::f;
  const Narrowing mode{flush, away};
  for (int r = 0; r < kGroup; ++r) acc[r] = 0.0f;
  if (g <= 3) {
    // A few rows are independent chains side by side: the latency of each
    // addition bounds the speed, so lanes would not help.
    for (int64_t j = 0; j < n; ++j) {
      for (int r = 0; r < g; ++r) {
        const float v = value<T, S>(x + r * n, S == Src::kX ? nullptr : y + r * n, j, mode);
        acc[r] = acc[r] + v * v;
      }
    }
    return;
  }
  const int64_t body = n / W * W;
  for (int r0 = 0; r0 < g; r0 += W) {
    // Lanes past the last row repeat it; their sums are not used.
    const T* xr[W];
    const T* yr[W];
    for (int r = 0; r < W; ++r) {
      const int64_t at = int64_t(std::min(r0 + r, g - 1)) * n;
      xr[r] = x + at;
      yr[r] = S == Src::kX ? nullptr : y + at;
    }
    F s{};
    for (int64_t j = 0; j < body; j += W) {
      F a[W];
      for (int r = 0; r < W; ++r) a[r] = lanes_at<W, T, S>(xr[r], yr[r], j, flush, away);
      transpose<W>(a);
      for (int c = 0; c < W; ++c) s = s + a[c] * a[c];
    }
    std::memcpy(acc + r0, &s, sizeof(F));
    for (int r = 0; r < W && r0 + r < g; ++r) {
      for (int64_t j = body; j < n; ++j) {
        const float v = value<T, S>(xr[r], yr[r], j, mode);
        acc[r0 + r] = acc[r0 + r] + v * v;
      }
    }
  }
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline void squares_as(const void* x, const void* y, int64_t n,
                                                      int g, bool flush, bool away, float* acc) {
  squares<W, T, S>(static_cast<const T*>(x), static_cast<const T*>(y), n, g, flush, away, acc);
}

template <int W>
__attribute__((always_inline)) inline void squares_of(int kind, const void* x, const void* y,
                                                      int64_t n, int g, bool flush, bool away,
                                                      float* acc) {
  switch (kind) {
    case kind_of<float, Src::kX>():
      return squares_as<W, float, Src::kX>(x, y, n, g, flush, away, acc);
    case kind_of<float, Src::kSum>():
      return squares_as<W, float, Src::kSum>(x, y, n, g, flush, away, acc);
    case kind_of<float, Src::kSumRounded>():
      return squares_as<W, float, Src::kSumRounded>(x, y, n, g, flush, away, acc);
    case kind_of<float16, Src::kX>():
      return squares_as<W, float16, Src::kX>(x, y, n, g, flush, away, acc);
    case kind_of<float16, Src::kSum>():
      return squares_as<W, float16, Src::kSum>(x, y, n, g, flush, away, acc);
    case kind_of<float16, Src::kSumRounded>():
      return squares_as<W, float16, Src::kSumRounded>(x, y, n, g, flush, away, acc);
    case kind_of<bfloat16, Src::kX>():
      return squares_as<W, bfloat16, Src::kX>(x, y, n, g, flush, away, acc);
    case kind_of<bfloat16, Src::kSum>():
      return squares_as<W, bfloat16, Src::kSum>(x, y, n, g, flush, away, acc);
    default:
      return squares_as<W, bfloat16, Src::kSumRounded>(x, y, n, g, flush, away, acc);
  }
}

template <int W, class T, Src S, bool kZ>
__attribute__((always_inline)) inline void normalise_lanes(const T* x, const T* y, const float* g,
                                                           const float* b, float rstd,
                                                           int64_t len, bool flush, bool away,
                                                           bool stream, T* out, T* z) {
  using F = typename Vec<W>::f;
  const Narrowing mode{flush, away};
  const F r = F{} + rstd;
  int64_t j = 0;
  // Each block is read in full before anything of it is written: out and z
  // may be x or y.
  for (; j + W <= len; j += W) {
    const F v = lanes_at<W, T, S>(x, y, j, flush, away);
    const F o = ((v * r) * load_lanes<W>(g + j)) + load_lanes<W>(b + j);
    if constexpr (kZ) store_lanes<T, W>(z + j, v, flush, away, stream);
    store_lanes<T, W>(out + j, o, flush, away, stream);
  }
  for (; j < len; ++j) {
    const float v = value<T, S>(x, y, j, mode);
    const float o = ((v * rstd) * g[j]) + b[j];
    if constexpr (kZ) z[j] = narrow<T>(v, mode);
    out[j] = narrow<T>(o, mode);
  }
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline void normalise_as(const void* x, const void* y,
                                                        const float* g, const float* b, float rstd,
                                                        int64_t len, bool flush, bool away,
                                                        bool stream, void* out, void* z) {
  const T* xt = static_cast<const T*>(x);
  const T* yt = static_cast<const T*>(y);
  if (z != nullptr)
    normalise_lanes<W, T, S, true>(xt, yt, g, b, rstd, len, flush, away, stream,
                                   static_cast<T*>(out), static_cast<T*>(z));
  else
    normalise_lanes<W, T, S, false>(xt, yt, g, b, rstd, len, flush, away, stream,
                                    static_cast<T*>(out), nullptr);
}

template <int W>
__attribute__((always_inline)) inline void normalise_of(int kind, const void* x, const void* y,
                                                        const float* g, const float* b, float rstd,
                                                        int64_t len, bool flush, bool away,
                                                        bool stream, void* out, void* z) {
#define INFER_RMS_NORMALISE_CASE(T, S) \
  case kind_of<T, S>():                \
    return normalise_as<W, T, S>(x, y, g, b, rstd, len, flush, away, stream, out, z);
  switch (kind) {
    INFER_RMS_NORMALISE_CASE(float, Src::kX)
    INFER_RMS_NORMALISE_CASE(float, Src::kSum)
    INFER_RMS_NORMALISE_CASE(float, Src::kSumRounded)
    INFER_RMS_NORMALISE_CASE(float16, Src::kX)
    INFER_RMS_NORMALISE_CASE(float16, Src::kSum)
    INFER_RMS_NORMALISE_CASE(float16, Src::kSumRounded)
    INFER_RMS_NORMALISE_CASE(bfloat16, Src::kX)
    INFER_RMS_NORMALISE_CASE(bfloat16, Src::kSum)
    INFER_RMS_NORMALISE_CASE(bfloat16, Src::kSumRounded)
    default:
      return;
  }
#undef INFER_RMS_NORMALISE_CASE
}

// The lane-wise larger of `most` and the patterns a of |values|, where a
// NaN's counts as 0.
template <int W>
__attribute__((always_inline)) inline typename Lanes<W>::U fold_bits(typename Lanes<W>::U most,
                                                                    typename Lanes<W>::U a) {
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    const __mmask16 counted = _mm512_cmple_epu32_mask((__m512i)a, _mm512_set1_epi32(0x7F800000));
    return (typename Lanes<W>::U)_mm512_mask_max_epu32((__m512i)most, counted, (__m512i)most,
                                                       (__m512i)a);
  }
#endif
  const typename Lanes<W>::U counted = a & ~(typename Lanes<W>::U)(a > 0x7F800000u);
#if defined(__AVX2__)
  if constexpr (W == 8)
    return (typename Lanes<W>::U)_mm256_max_epu32((__m256i)most, (__m256i)counted);
#endif
  return pick<W>((typename Lanes<W>::I)(most > counted), most, counted);
}

// The int8 forms' values to code, one vector at a time: the values v (z :=
// v when z_before), o = ((v * rstd) * g) + b (z := o otherwise), rounded to
// T when `round`, then times the smoothing factors s (rounded again when
// `round`); t := the result, and the largest |t| by bit pattern (NaN counted
// as 0) folded into `top`. z_away stores z by the fixed bfloat16 conversion.
template <int W, class T, Src S>
__attribute__((always_inline)) inline uint32_t quant_values_lanes(
    const T* x, const T* y, const float* g, const float* b, const float* s, float rstd,
    int64_t len, bool flush, bool away, bool round, bool z_away, bool z_before, bool stream,
    T* z, float* t, uint32_t top) {
  using L = Lanes<W>;
  using F = typename L::F;
  using U = typename L::U;
  const Narrowing mode{flush, away};
  const Narrowing z_mode{flush, away || z_away};
  const F r = F{} + rstd;
  U most = U{} + top;
  int64_t j = 0;
  // Each block is read in full before anything of it is written: z may be x
  // or y.
  for (; j + W <= len; j += W) {
    const F v = lanes_at<W, T, S>(x, y, j, flush, away);
    F o = ((v * r) * load_lanes<W>(g + j)) + load_lanes<W>(b + j);
    if (z != nullptr) store_lanes<T, W>(z + j, z_before ? v : o, flush, z_mode.bf16_away, stream);
    if (round) {
      o = round_lanes<T, W>(o, flush, away);
      if (s != nullptr) o = round_lanes<T, W>(o * load_lanes<W>(s + j), flush, away);
    } else if (s != nullptr) {
      o = o * load_lanes<W>(s + j);
    }
    std::memcpy(t + j, &o, sizeof o);
    most = fold_bits<W>(most, bits_of<W>(o) & 0x7FFFFFFFu);
  }
  for (int l = 0; l < W; ++l) top = top > most[l] ? top : most[l];
  for (; j < len; ++j) {
    const float v = value<T, S>(x, y, j, mode);
    float o = ((v * rstd) * g[j]) + b[j];
    if (z != nullptr) z[j] = narrow<T>(z_before ? v : o, z_mode);
    if (round) {
      o = widen(narrow<T>(o, mode));
      if (s != nullptr) o = widen(narrow<T>(o * s[j], mode));
    } else if (s != nullptr) {
      o = o * s[j];
    }
    t[j] = o;
    const uint32_t a = infer_ops::fp::bits(o) & 0x7FFFFFFFu;
    const uint32_t counted = a & (uint32_t(a > 0x7F800000u) - 1u);
    top = top > counted ? top : counted;
  }
  return top;
}

template <int W>
__attribute__((always_inline)) inline uint32_t quant_values_of(
    int kind, const void* x, const void* y, const float* g, const float* b, const float* s,
    float rstd, int64_t len, bool flush, bool away, bool round, bool z_away, bool z_before,
    bool stream, void* z, float* t, uint32_t top) {
#define INFER_RMS_QUANT_CASE(T, S)                                                         \
  case kind_of<T, S>():                                                                    \
    return quant_values_lanes<W, T, S>(static_cast<const T*>(x), static_cast<const T*>(y), \
                                       g, b, s, rstd, len, flush, away, round, z_away,     \
                                       z_before, stream, static_cast<T*>(z), t, top);
  switch (kind) {
    INFER_RMS_QUANT_CASE(float, Src::kX)
    INFER_RMS_QUANT_CASE(float, Src::kSum)
    INFER_RMS_QUANT_CASE(float, Src::kSumRounded)
    INFER_RMS_QUANT_CASE(float16, Src::kX)
    INFER_RMS_QUANT_CASE(float16, Src::kSum)
    INFER_RMS_QUANT_CASE(float16, Src::kSumRounded)
    INFER_RMS_QUANT_CASE(bfloat16, Src::kX)
    INFER_RMS_QUANT_CASE(bfloat16, Src::kSum)
    INFER_RMS_QUANT_CASE(bfloat16, Src::kSumRounded)
    default:
      return top;
  }
#undef INFER_RMS_QUANT_CASE
}

// W codes in [-127, 127] held in 32-bit lanes, stored as bytes by the
// narrowing instructions (the compiler's own narrowing goes lane by lane).
template <int W>
__attribute__((always_inline)) inline void store_codes(int8_t* out, typename Lanes<W>::I c) {
#if defined(__AVX2__)
  if constexpr (W == 8) {
    const __m256i v = (__m256i)c;
    const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packs_epi16(w, w));
    return;
  }
#endif
  if constexpr (W == 4) {
    const __m128i w = _mm_packs_epi32((__m128i)c, (__m128i)c);
    const int32_t four = _mm_cvtsi128_si32(_mm_packs_epi16(w, w));
    std::memcpy(out, &four, sizeof four);
  } else {
    for (int l = 0; l < W; ++l) out[l] = int8_t(c[l]);
  }
}

// code() on W lanes: the scaled value q, its nearest integer with halves
// away from zero within +-127, and for a NaN q +-127 by the sign of an
// infinite t, else 0.
template <int W, bool kTimes>
__attribute__((always_inline)) inline void codes_lanes(const float* t, int64_t len, float factor,
                                                      int8_t* out) {
  using L = Lanes<W>;
  using F = typename L::F;
  using U = typename L::U;
  using I = typename L::I;
  const F f = F{} + factor;
  int64_t j = 0;
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    const __m512 fv = _mm512_set1_ps(factor);
    const __m512 sign = _mm512_set1_ps(-0.0f);
    const __m512 below_half = _mm512_set1_ps(0x1.fffffep-2f);
    const __m512 hi = _mm512_set1_ps(127.0f), lo = _mm512_set1_ps(-127.0f);
    const __m512i inf = _mm512_set1_epi32(0x7F800000), ninf = _mm512_set1_epi32(int(0xFF800000u));
    for (; j + W <= len; j += W) {
      const __m512 tv = _mm512_loadu_ps(t + j);
      const __m512 q = kTimes ? _mm512_mul_ps(tv, fv) : _mm512_div_ps(tv, fv);
      const __mmask16 nan = _mm512_cmp_ps_mask(q, q, _CMP_UNORD_Q);
      const __m512 fin = _mm512_maskz_mov_ps(__mmask16(~nan), q);
      // |q| stays within float rounding of 127 (|t| <= a), so bounding the
      // float before truncating bounds the integer the same way.
      __m512 r = _mm512_add_ps(fin, _mm512_or_ps(_mm512_and_ps(fin, sign), below_half));
      const __mmask16 all = 0xFFFF;
      r = _mm512_maskz_min_ps(all, _mm512_maskz_max_ps(all, r, lo), hi);
      __m512i c = _mm512_maskz_cvttps_epi32(__mmask16(0xFFFF), r);
      const __m512i tb = _mm512_castps_si512(tv);
      c = _mm512_mask_mov_epi32(c, nan, _mm512_setzero_si512());
      c = _mm512_mask_mov_epi32(c, nan & _mm512_cmpeq_epi32_mask(tb, inf), _mm512_set1_epi32(127));
      c = _mm512_mask_mov_epi32(c, nan & _mm512_cmpeq_epi32_mask(tb, ninf),
                                _mm512_set1_epi32(-127));
      // (A narrowing store to memory is slow on some processors.)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                       _mm512_maskz_cvtepi32_epi8(__mmask16(0xFFFF), c));
    }
  }
#endif
  for (; j + W <= len; j += W) {
    const F tv = load_lanes<W>(t + j);
    const F q = kTimes ? tv * f : tv / f;
    const U qb = bits_of<W>(q);
    const U nan = (U)((qb & 0x7FFFFFFFu) > 0x7F800000u);
    const U fb = qb & ~nan;
    const F half = float_of<W>((fb & 0x80000000u) | 0x3EFFFFFFu);
    // |q| stays within float rounding of 127 (|t| <= a), so bounding the
    // float before truncating bounds the integer the same way.
    F r = float_of<W>(fb) + half;
    r = float_of<W>(pick<W>(r > 127.0f, bits_of<W>(F{} + 127.0f), bits_of<W>(r)));
    r = float_of<W>(pick<W>(r < -127.0f, bits_of<W>(F{} - 127.0f), bits_of<W>(r)));
    const I c = __builtin_convertvector(r, I);
    const U tb = bits_of<W>(tv);
    const I unbounded = I{} + 127 * ((I)(tb == 0xFF800000u) - (I)(tb == 0x7F800000u));
    const I code = (I)(((U)c & ~nan) | ((U)unbounded & nan));
    store_codes<W>(out + j, code);
  }
  for (; j < len; ++j) out[j] = code(t[j], kTimes ? t[j] * factor : t[j] / factor);
}

}  // namespace

namespace INFER_KERNEL_ISA {

void normalise_chunk(int kind, const void* x, const void* y, const float* g, const float* b,
                     float rstd, int64_t len, bool f16_flush, bool bf16_away, bool stream,
                     void* out, void* z) {
  normalise_of<kLanes>(kind, x, y, g, b, rstd, len, f16_flush, bf16_away, stream, out, z);
}

void group_squares(int kind, const void* x, const void* y, int64_t n, int g, bool f16_flush,
                   bool bf16_away, float* acc) {
  squares_of<kLanes>(kind, x, y, n, g, f16_flush, bf16_away, acc);
}

uint32_t quant_values(int kind, const void* x, const void* y, const float* g, const float* b,
                      const float* s, float rstd, int64_t len, bool f16_flush, bool bf16_away,
                      bool round, bool z_away, bool z_before, bool stream, void* z, float* t,
                      uint32_t top) {
  return quant_values_of<kLanes>(kind, x, y, g, b, s, rstd, len, f16_flush, bf16_away, round,
                                 z_away, z_before, stream, z, t, top);
}

void quant_codes(bool times, const float* t, int64_t len, float factor, int8_t* out) {
  if (times) codes_lanes<kLanes, true>(t, len, factor, out);
  else codes_lanes<kLanes, false>(t, len, factor, out);
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::rms_rows
