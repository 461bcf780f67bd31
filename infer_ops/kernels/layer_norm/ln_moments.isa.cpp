// The layer-norm row sums, built once per instruction set (see
// kernels/common/isa.h): one row at a time, its columns across the lanes of
// a few accumulators, in the fixed order of fold_parts, so that every width
// (4, 8 or 16 floats) gives the same bits. A NaN anywhere makes the sum NaN;
// which NaN is left free.
#include "kernels/layer_norm/ln_lanes.h"

namespace ryx3::ln_rows {
namespace {

// The parts of a row of n >= kParts columns once its whole groups of kParts
// are in: the last columns join the first parts (the other parts add
// zeros), then the parts are folded into the two sums.
template <int W, class T, Src S>
__attribute__((always_inline)) inline void tail_and_fold(const T* x, const T* y, int64_t n,
                                                         const Narrowing& mode,
                                                         typename Vec<W>::f* a1,
                                                         typename Vec<W>::f* a2, float* s1,
                                                         float* s2) {
  using F = typename Vec<W>::f;
  constexpr int kAcc = kParts / W;
  const int64_t body = n / kParts * kParts;
  if (body < n) {
    alignas(64) float t[kParts] = {};
    for (int64_t j = body; j < n; ++j) t[j - body] = value<T, S>(x, y, j, mode);
    for (int a = 0; a < kAcc; ++a) {
      const F v = load_lanes<W>(t + a * W);
      a1[a] = a1[a] + v;
      a2[a] = a2[a] + v * v;
    }
  }
  alignas(64) float p[kParts];
  std::memcpy(p, a1, sizeof p);
  *s1 = fold_parts(p);
  std::memcpy(p, a2, sizeof p);
  *s2 = fold_parts(p);
}

// The sums of a row's values and of their squares in the kernels' fixed
// order (see fold_parts): lane l of accumulator a keeps part a * W + l.
// kFirstNan as for lanes_at.
template <int W, class T, Src S, bool kFirstNan = true>
__attribute__((always_inline)) inline void row_moments_lanes(const T* x, const T* y, int64_t n,
                                                             bool flush, bool away, float* s1,
                                                             float* s2) {
  using F = typename Vec<W>::f;
  constexpr int kAcc = kParts / W;
  const Narrowing mode{flush, away};
  if (n < kParts) {
    // Shorter than the parts: in ascending order, as cheap for so few.
    float a = 0.0f, b = 0.0f;
    for (int64_t j = 0; j < n; ++j) {
      const float e = value<T, S>(x, y, j, mode);
      const float q = e * e;
      a = add_nf(a, e);
      b = add_nf(b, q);
    }
    *s1 = a;
    *s2 = b;
    return;
  }
  F a1[kAcc], a2[kAcc];
  for (int a = 0; a < kAcc; ++a) a1[a] = a2[a] = F{};
  const int64_t body = n / kParts * kParts;
  for (int64_t j = 0; j < body; j += kParts) {
    for (int a = 0; a < kAcc; ++a) {
      const F v = lanes_at<W, T, S, kFirstNan>(x, y, j + a * W, flush, away);
      a1[a] = a1[a] + v;
      a2[a] = a2[a] + v * v;
    }
  }
  tail_and_fold<W, T, S>(x, y, n, mode, a1, a2, s1, s2);
}

// row_moments_lanes of the row `ahead` sums, from its steps so far (always
// by plain additions: kFirstNan = false).
template <int W, class T, Src S>
__attribute__((always_inline)) inline void ahead_moments_as(Ahead& ahead, bool flush, bool away,
                                                            float* s1, float* s2) {
  using F = typename Vec<W>::f;
  constexpr int kAcc = kParts / W;
  PartSums<W, T, S> sums(&ahead);
  const int64_t whole = ahead.n / kParts * kAcc;
  while (sums.steps < whole) sums.step(flush, away);
  sums.save(&ahead);
  F a1[kAcc], a2[kAcc];
  std::memcpy(a1, ahead.p1, sizeof a1);
  std::memcpy(a2, ahead.p2, sizeof a2);
  tail_and_fold<W, T, S>(sums.x, sums.y, ahead.n, Narrowing{flush, away}, a1, a2, s1, s2);
}

// The sum sources are summed with plain additions first: a row whose x and
// y hold no NaN gets the same sums that way, and one that holds a NaN has a
// NaN sum either way and, with nan_bits, is summed again with the first-NaN
// rule, whose NaN the row's outputs carry. Sums rounded to bfloat16 need no
// second pass: the rounding makes every NaN sum 0x7FC0 whichever operand it
// came from, so both passes add the same values. A row whose plain sums
// are known to be NaN (known_nan: the same additions with their operands in
// any order are NaN alike) skips the plain pass.
template <int W, class T, Src S>
__attribute__((always_inline)) inline void row_moments_as(const T* x, const T* y, int64_t n,
                                                          bool flush, bool away, bool nan_bits,
                                                          bool known_nan, float* s1, float* s2) {
  constexpr bool kOneNan = std::is_same_v<T, bfloat16> && S != Src::kSum;
  if constexpr (S == Src::kX) {
    row_moments_lanes<W, T, S>(x, y, n, flush, away, s1, s2);
  } else if constexpr (kOneNan) {
    row_moments_lanes<W, T, S, false>(x, y, n, flush, away, s1, s2);
  } else {
    if (!(nan_bits && known_nan)) row_moments_lanes<W, T, S, false>(x, y, n, flush, away, s1, s2);
    if (nan_bits && (known_nan || infer_ops::fp::is_nan(*s1) || infer_ops::fp::is_nan(*s2)))
      row_moments_lanes<W, T, S>(x, y, n, flush, away, s1, s2);
  }
}

#define INFER_LN_MOMENTS_CASE(T, S) \
  case kind_of<T, S>():             \
    return row_moments_as<W, T, S>(static_cast<const T*>(x), static_cast<const T*>(y), n, \
                                   flush, away, nan_bits, known_nan, s1, s2);

template <int W>
__attribute__((always_inline)) inline void row_moments_of(int kind, const void* x, const void* y,
                                                          int64_t n, bool flush, bool away,
                                                          bool nan_bits, bool known_nan,
                                                          float* s1, float* s2) {
  switch (kind) {
    INFER_LN_EVERY_KIND(INFER_LN_MOMENTS_CASE)
    default:
      return;
  }
}

#define INFER_LN_AHEAD_CASE(T, S) \
  case kind_of<T, S>():           \
    return ahead_moments_as<W, T, S>(ahead, flush, away, s1, s2);

template <int W>
__attribute__((always_inline)) inline void ahead_moments_of(int kind, Ahead& ahead, bool flush,
                                                            bool away, float* s1, float* s2) {
  switch (kind) {
    INFER_LN_EVERY_KIND(INFER_LN_AHEAD_CASE)
    default:
      return;
  }
}
#undef INFER_LN_AHEAD_CASE
#undef INFER_LN_MOMENTS_CASE

}  // namespace

namespace INFER_KERNEL_ISA {

void row_moments(int kind, const void* x, const void* y, int64_t n, bool f16_flush,
                 bool bf16_away, bool nan_bits, bool known_nan, float* s1, float* s2) {
  row_moments_of<kLanes>(kind, x, y, n, f16_flush, bf16_away, nan_bits, known_nan, s1, s2);
}

void ahead_moments(int kind, Ahead& ahead, bool f16_flush, bool bf16_away, float* s1,
                   float* s2) {
  ahead_moments_of<kLanes>(kind, ahead, f16_flush, bf16_away, s1, s2);
}

}  // namespace INFER_KERNEL_ISA
}  // namespace ryx3::ln_rows
