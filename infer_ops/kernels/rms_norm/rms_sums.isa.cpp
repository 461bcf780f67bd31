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

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::rms_rows
