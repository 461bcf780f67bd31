// Transposes of W x W float blocks held in W vectors of W lanes, in
// registers: log2(W) stages of lane shuffles. Shared by the row kernels that
// sum many rows at once with the rows in the lanes of vectors.
//
// Everything here has internal linkage on purpose: the including sources are
// compiled once per instruction set, and a shared inline definition could be
// merged across them by the linker.
#pragma once

#include <utility>

namespace ryx3 {
namespace {

template <int W>
struct Vec {
  typedef float f __attribute__((vector_size(4 * W)));
  typedef int i __attribute__((vector_size(4 * W)));
};

// Lane l of the stage that pairs vectors S apart: blocks of S lanes of the
// two vectors interleaved, the low blocks (kHigh false) or the high ones.
constexpr int lane(int w, int s, bool high, int l) {
  const int block = l / (2 * s), within = l % (2 * s), base = block * 2 * s + (high ? s : 0);
  return within < s ? base + within : w + base + within - s;
}
template <int W, int S, bool kHigh, int... L>
__attribute__((always_inline)) inline typename Vec<W>::f pick(typename Vec<W>::f lo,
                                                               typename Vec<W>::f hi,
                                                               std::integer_sequence<int, L...>) {
  return __builtin_shufflevector(lo, hi, lane(W, S, kHigh, L)...);
}

template <int W, int S>
__attribute__((always_inline)) inline void stage(typename Vec<W>::f* a) {
  for (int i = 0; i < W; ++i) {
    if (i & S) continue;
    const typename Vec<W>::f lo = a[i], hi = a[i + S];
    a[i] = pick<W, S, false>(lo, hi, std::make_integer_sequence<int, W>{});
    a[i + S] = pick<W, S, true>(lo, hi, std::make_integer_sequence<int, W>{});
  }
}

// a[r][c] becomes a[c][r].
template <int W>
__attribute__((always_inline)) inline void transpose(typename Vec<W>::f* a) {
  stage<W, 1>(a);
  stage<W, 2>(a);
  if constexpr (W >= 8) stage<W, 4>(a);
  if constexpr (W >= 16) stage<W, 8>(a);
}

}  // namespace
}  // namespace ryx3
