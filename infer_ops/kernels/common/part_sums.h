// The order in which the row kernels sum a row of at least kParts columns
// (shorter ones go in ascending order): kParts partial sums, part k
// taking the columns j = k (mod kParts) in ascending j, then folded
// pairwise, each part k with part k + h for h = kParts / 2, ..., 2, 1. The
// parts are the lanes of a few vector accumulators of any width, so every
// instruction set gives the same bits, and the accumulators run side by side
// where one chain of additions would wait on each addition in turn.
//
// Internal linkage on purpose, as in lane_transpose.h.
#pragma once

namespace ryx3 {
namespace {

inline constexpr int kParts = 32;

// p[0] := the fold of the kParts partial sums p (which it overwrites).
__attribute__((always_inline)) inline float fold_parts(float* p) {
  for (int h = kParts / 2; h >= 1; h /= 2)
    for (int k = 0; k < h; ++k) p[k] = p[k] + p[k + h];
  return p[0];
}

}  // namespace
}  // namespace ryx3
