// The RMS row sums of squares, built once per instruction set (see
// kernels/common/isa.h): one row at a time, its columns across the lanes of
// a few accumulators, in the fixed order of fold_parts, so that every width
// (4, 8 or 16 floats) gives the same bits.
#include "kernels/rms_norm/rms_lanes.h"

namespace ryx3::rms_rows {
namespace {

// The sum of the squares of a row's values in the kernels' fixed order (see
// fold_parts): lane l of accumulator a keeps part a * W + l.
template <int W, class T, Src S>
__attribute__((always_inline)) inline float row_squares_lanes(const T* x, const T* y, int64_t n,
                                                              bool flush, bool away) {
  using F = typename Vec<W>::f;
  constexpr int kAcc = kParts / W;
  const Narrowing mode{flush, away};
  if (n < kParts) {
    // Shorter than the parts: in ascending order, as cheap for so few.
    float sum = 0.0f;
    for (int64_t j = 0; j < n; ++j) {
      const float v = value<T, S>(x, y, j, mode);
      sum = sum + v * v;
    }
    return sum;
  }
  F acc[kAcc];
  for (int a = 0; a < kAcc; ++a) acc[a] = F{};
  const int64_t body = n / kParts * kParts;
  for (int64_t j = 0; j < body; j += kParts) {
    for (int a = 0; a < kAcc; ++a) {
      const F v = lanes_at<W, T, S>(x, y, j + a * W, flush, away);
      acc[a] = acc[a] + v * v;
    }
  }
  if (body < n) {
    // The last columns join the first parts; the other parts add zeros.
    alignas(64) float t[kParts] = {};
    for (int64_t j = body; j < n; ++j) t[j - body] = value<T, S>(x, y, j, mode);
    for (int a = 0; a < kAcc; ++a) {
      const F v = load_lanes<W>(t + a * W);
      acc[a] = acc[a] + v * v;
    }
  }
  alignas(64) float p[kParts];
  std::memcpy(p, acc, sizeof p);
  return fold_parts(p);
}

template <int W>
__attribute__((always_inline)) inline float row_squares_of(int kind, const void* x, const void* y,
                                                           int64_t n, bool flush, bool away) {
#define INFER_RMS_SQUARES_CASE(T, S) \
  case kind_of<T, S>():              \
    return row_squares_lanes<W, T, S>(static_cast<const T*>(x), static_cast<const T*>(y), n, \
                                      flush, away);
  switch (kind) {
    INFER_RMS_SQUARES_CASE(float, Src::kX)
    INFER_RMS_SQUARES_CASE(float, Src::kSum)
    INFER_RMS_SQUARES_CASE(float, Src::kSumRounded)
    INFER_RMS_SQUARES_CASE(float16, Src::kX)
    INFER_RMS_SQUARES_CASE(float16, Src::kSum)
    INFER_RMS_SQUARES_CASE(float16, Src::kSumRounded)
    INFER_RMS_SQUARES_CASE(bfloat16, Src::kX)
    INFER_RMS_SQUARES_CASE(bfloat16, Src::kSum)
    INFER_RMS_SQUARES_CASE(bfloat16, Src::kSumRounded)
    default:
      return 0.0f;
  }
#undef INFER_RMS_SQUARES_CASE
}

// kNoNan: the row and its weights are finite, so nothing it stores is NaN.
// kBias: b holds the biases; otherwise each product gets + 0.0f, which turns
// a -0 into +0 as adding a zero bias does, without a stream of loads.
}  // namespace

namespace INFER_KERNEL_ISA {

float row_squares(int kind, const void* x, const void* y, int64_t n, bool f16_flush,
                  bool bf16_away) {
  return row_squares_of<kLanes>(kind, x, y, n, f16_flush, bf16_away);
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::rms_rows
