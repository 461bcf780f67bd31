// The layer-norm kernels' vector loops, built once per instruction set (see
// kernels/common/isa.h).
//
// The row sums: sixteen rows at a time, each summed in
// ascending column order as the host sums it, with the rows in the lanes of
// vectors. Blocks of W columns of W rows are loaded straight from the rows,
// converted in registers and transposed there, so that one vector addition
// advances W rows by one column. W is the widest
// vector of the build (4, 8 or 16 floats); every width gives the same bits.
// A sum that is NaN keeps its NaN, as the host's first-NaN-wins sum does.
//
// The normalised rows: o_j = ((v_j - mean) * rstd) * g_j + b_j from the
// values in registers (first NaN operand winning where a row can meet two),
// stored as T (and the values themselves when asked), with streaming stores
// for outputs too large to stay cached.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kernels/layer_norm/ln_rows.h"

// The shuffle masks are vectors built at compile time; the warning about
// passing vectors wider than the baseline's registers concerns calls between
// objects built for different machines, which these never are.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "kernels/common/lane_convert.h"

#ifndef INFER_KERNEL_ISA
#error "INFER_KERNEL_ISA must name the instruction set of this copy"
#endif

namespace ryx3::ln_rows {
namespace {

// s + e, or s itself when s is NaN (it is quiet already: the result of an
// addition). The instruction does that by itself when s is its first source:
// of two NaN operands it returns the first, quieted. Plain C++ would let the
// compiler swap the operands, so the addition is written out; the baseline
// build selects instead.
template <int W>
__attribute__((always_inline)) inline typename Vec<W>::f add_keeping(typename Vec<W>::f s,
                                                                     typename Vec<W>::f e) {
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    asm("vaddps %[e], %[s], %[s]" : [s] "+v"(s) : [e] "v"(e));
    return s;
  }
#endif
#if defined(__AVX__)
  if constexpr (W == 8) {
    asm("vaddps %[e], %[s], %[s]" : [s] "+x"(s) : [e] "x"(e));
    return s;
  }
#endif
  using F = typename Vec<W>::f;
  using I = typename Vec<W>::i;
  const F r = s + e;
  I sb, rb;
  std::memcpy(&sb, &s, sizeof(F));
  std::memcpy(&rb, &r, sizeof(F));
  const I nan = (sb & 0x7FFFFFFF) > 0x7F800000;
  rb = (rb & ~nan) | (sb & nan);
  F out;
  std::memcpy(&out, &rb, sizeof(F));
  return out;
}

// r, the result of an operation on a and b, or a's NaN (quieted) when a is
// NaN, else b's when b is: nan_first per lane.
template <int W>
__attribute__((always_inline)) inline typename Vec<W>::f first_nan(typename Vec<W>::f a,
                                                                   typename Vec<W>::f b,
                                                                   typename Vec<W>::f r) {
  using L = Lanes<W>;
  const typename L::U ab = bits_of<W>(a), bb = bits_of<W>(b);
  typename L::U o = bits_of<W>(r);
  o = pick<W>((bb & 0x7FFFFFFFu) > 0x7F800000u, bb | 0x00400000u, o);
  o = pick<W>((ab & 0x7FFFFFFFu) > 0x7F800000u, ab | 0x00400000u, o);
  return float_of<W>(o);
}
template <int W>
__attribute__((always_inline)) inline typename Vec<W>::f add_first_nan(typename Vec<W>::f a,
                                                                       typename Vec<W>::f b) {
  return first_nan<W>(a, b, a + b);
}
template <int W>
__attribute__((always_inline)) inline typename Vec<W>::f mul_first_nan(typename Vec<W>::f a,
                                                                       typename Vec<W>::f b) {
  return first_nan<W>(a, b, a * b);
}

// The values of columns [j, j + W) of a row, as value() gives them.
template <int W, class T, Src S>
__attribute__((always_inline)) inline typename Vec<W>::f lanes_at(const T* x, const T* y, int64_t j,
                                                                 bool flush, bool away) {
  if constexpr (S == Src::kX) {
    return load_lanes<W>(x + j);
  } else {
    const typename Vec<W>::f s = add_first_nan<W>(load_lanes<W>(x + j), load_lanes<W>(y + j));
    if constexpr (S == Src::kSum) return s;
    else if constexpr (S == Src::kSumRounded) return round_lanes<T, W>(s, flush, away);
    else return round_lanes<T, W>(s, flush, true);
  }
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline void moments(const T* x, const T* y, int64_t n, int g,
                                                   bool flush, bool away, float* s1, float* s2) {
  using F = typename Vec<W>::f;
  const Narrowing mode{flush, away};
  for (int r = 0; r < kGroup; ++r) s1[r] = s2[r] = 0.0f;
  if (g <= 3) {
    // A few rows are independent chains side by side: the latency of each
    // addition bounds the speed, so lanes would not help.
    for (int64_t j = 0; j < n; ++j) {
      for (int r = 0; r < g; ++r) {
        const float e = value<T, S>(x + r * n, S == Src::kX ? nullptr : y + r * n, j, mode);
        const float q = e * e;
        s1[r] = add_nf(s1[r], e);
        s2[r] = add_nf(s2[r], q);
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
    F a1{}, a2{};
    for (int64_t j = 0; j < body; j += W) {
      F a[W];
      for (int r = 0; r < W; ++r) a[r] = lanes_at<W, T, S>(xr[r], yr[r], j, flush, away);
      transpose<W>(a);
      for (int c = 0; c < W; ++c) {
        const F q = a[c] * a[c];
        a1 = add_keeping<W>(a1, a[c]);
        a2 = add_keeping<W>(a2, q);
      }
    }
    std::memcpy(s1 + r0, &a1, sizeof(F));
    std::memcpy(s2 + r0, &a2, sizeof(F));
    for (int r = 0; r < W && r0 + r < g; ++r) {
      for (int64_t j = body; j < n; ++j) {
        const float e = value<T, S>(xr[r], yr[r], j, mode);
        const float q = e * e;
        s1[r0 + r] = add_nf(s1[r0 + r], e);
        s2[r0 + r] = add_nf(s2[r0 + r], q);
      }
    }
  }
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline void moments_as(const void* x, const void* y, int64_t n,
                                                      int g, bool flush, bool away, float* s1,
                                                      float* s2) {
  moments<W, T, S>(static_cast<const T*>(x), static_cast<const T*>(y), n, g, flush, away, s1, s2);
}

#define INFER_LN_MOMENTS_CASE(T, S) \
  case kind_of<T, S>():             \
    return moments_as<W, T, S>(x, y, n, g, flush, away, s1, s2);
#define INFER_LN_MOMENTS_CASES(T)               \
  INFER_LN_MOMENTS_CASE(T, Src::kX)             \
  INFER_LN_MOMENTS_CASE(T, Src::kSum)           \
  INFER_LN_MOMENTS_CASE(T, Src::kSumRounded)    \
  INFER_LN_MOMENTS_CASE(T, Src::kSumFixed)

template <int W>
__attribute__((always_inline)) inline void moments_of(int kind, const void* x, const void* y,
                                                      int64_t n, int g, bool flush, bool away,
                                                      float* s1, float* s2) {
  switch (kind) {
    INFER_LN_MOMENTS_CASES(float)
    INFER_LN_MOMENTS_CASES(float16)
    INFER_LN_MOMENTS_CASES(bfloat16)
    default:
      return;
  }
}
#undef INFER_LN_MOMENTS_CASES
#undef INFER_LN_MOMENTS_CASE

template <int W, class T, Src S, bool kZ, bool kNanFirst>
__attribute__((always_inline)) inline void normalise_lanes(const T* x, const T* y, const float* g,
                                                           const float* b, float mean, float rstd,
                                                           int64_t len, const Modes& md, T* out,
                                                           T* z) {
  using F = typename Vec<W>::f;
  const Narrowing mode{md.f16_flush, md.bf16_away};
  const Narrowing zmode{md.f16_flush, md.z_away}, omode{md.f16_flush, md.out_away};
  const F mv = F{} + mean, rv = F{} + rstd;
  int64_t j = 0;
  // Each block is read in full before anything of it is written: out and z
  // may be x or y.
  for (; j + W <= len; j += W) {
    const F v = lanes_at<W, T, S>(x, y, j, md.f16_flush, md.bf16_away);
    const F gv = load_lanes<W>(g + j), bv = load_lanes<W>(b + j);
    F o;
    if constexpr (kNanFirst)
      o = add_first_nan<W>(mul_first_nan<W>(mul_first_nan<W>(v - mv, rv), gv), bv);
    else
      o = ((v - mv) * rv) * gv + bv;
    if constexpr (kZ) store_lanes<T, W>(z + j, v, md.f16_flush, md.z_away, md.stream);
    store_lanes<T, W>(out + j, o, md.f16_flush, md.out_away, md.stream);
  }
  for (; j < len; ++j) {
    const float v = value<T, S>(x, y, j, mode);
    const float o = norm_value<kNanFirst>(v, mean, rstd, g[j], b[j]);
    if constexpr (kZ) z[j] = narrow<T>(v, zmode);
    out[j] = narrow<T>(o, omode);
  }
}

template <int W, class T, Src S>
__attribute__((always_inline)) inline void normalise_as(const void* x, const void* y,
                                                        const float* g, const float* b, float mean,
                                                        float rstd, int64_t len, const Modes& md,
                                                        void* out, void* z) {
  const T* xt = static_cast<const T*>(x);
  const T* yt = static_cast<const T*>(y);
  T* ot = static_cast<T*>(out);
  T* zt = static_cast<T*>(z);
  if (z != nullptr) {
    if (md.nan_first) normalise_lanes<W, T, S, true, true>(xt, yt, g, b, mean, rstd, len, md, ot, zt);
    else normalise_lanes<W, T, S, true, false>(xt, yt, g, b, mean, rstd, len, md, ot, zt);
  } else {
    if (md.nan_first) normalise_lanes<W, T, S, false, true>(xt, yt, g, b, mean, rstd, len, md, ot, zt);
    else normalise_lanes<W, T, S, false, false>(xt, yt, g, b, mean, rstd, len, md, ot, zt);
  }
}

#define INFER_LN_NORMALISE_CASE(T, S) \
  case kind_of<T, S>():               \
    return normalise_as<W, T, S>(x, y, g, b, mean, rstd, len, md, out, z);
#define INFER_LN_NORMALISE_CASES(T)            \
  INFER_LN_NORMALISE_CASE(T, Src::kX)          \
  INFER_LN_NORMALISE_CASE(T, Src::kSum)        \
  INFER_LN_NORMALISE_CASE(T, Src::kSumRounded) \
  INFER_LN_NORMALISE_CASE(T, Src::kSumFixed)

template <int W>
__attribute__((always_inline)) inline void normalise_of(int kind, const void* x, const void* y,
                                                        const float* g, const float* b, float mean,
                                                        float rstd, int64_t len, const Modes& md,
                                                        void* out, void* z) {
  switch (kind) {
    INFER_LN_NORMALISE_CASES(float)
    INFER_LN_NORMALISE_CASES(float16)
    INFER_LN_NORMALISE_CASES(bfloat16)
    default:
      return;
  }
}
#undef INFER_LN_NORMALISE_CASES
#undef INFER_LN_NORMALISE_CASE

}  // namespace

namespace INFER_KERNEL_ISA {

void normalise_chunk(int kind, const void* x, const void* y, const float* g, const float* b,
                     float mean, float rstd, int64_t len, const Modes& modes, void* out,
                     void* z) {
  normalise_of<kLanes>(kind, x, y, g, b, mean, rstd, len, modes, out, z);
}

void group_moments(int kind, const void* x, const void* y, int64_t n, int g, bool f16_flush,
                   bool bf16_away, float* s1, float* s2) {
  moments_of<kLanes>(kind, x, y, n, g, f16_flush, bf16_away, s1, s2);
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::ln_rows
