// The RMS kernels' sums of squares, built once per instruction set (see
// kernels/common/isa.h): sixteen rows at a time, each summed in ascending
// column order as the host sums it, with the rows in the lanes of vectors.
// Blocks of W columns of W rows are loaded straight from the rows, converted
// in registers and transposed there, so that one vector addition advances W
// rows by one column. W is the widest vector of the build (4, 8 or 16
// floats); every width gives the same bits.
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

}  // namespace

namespace INFER_KERNEL_ISA {

void group_squares(int kind, const void* x, const void* y, int64_t n, int g, bool f16_flush,
                   bool bf16_away, float* acc) {
  squares_of<kLanes>(kind, x, y, n, g, f16_flush, bf16_away, acc);
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::rms_rows
