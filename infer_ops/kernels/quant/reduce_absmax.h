// Device kernels of reduce_absmax and their launch stubs.
//
// Every kernel takes (src, dst, rows, cols) and writes, for each row i of the
// dense rows x cols float16 matrix src, dst[i] = the largest |src| of the row
// as float, never below 0 (NaN elements are ignored, an all-NaN row gives 0).
// They differ only in how a launch deals out the rows:
//   reduce_mt_small_t_tv   short rows (up to 512 columns): contiguous row
//                          ranges over every invocation
//   reduce_mt_tv           longer rows, few of them: the same ranges
//   reduce_mt_big_mt_impl  many long rows: ranges of whole rows per cluster,
//                          then per core
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

#define INFER_REDUCE_PARAMS const T *src, float *dst, int64_t rows, int64_t cols

template <class T>
struct reduce_mt_tv {
  static constexpr bool may_idle_early = true;  // past the last row (absmax_rows)
  static void run(INFER_REDUCE_PARAMS);
};
template <class T>
struct reduce_mt_small_t_tv {
  static constexpr bool may_idle_early = true;  // past the last row (absmax_rows)
  static void run(INFER_REDUCE_PARAMS);
};
template <class T>
struct reduce_mt_big_mt_impl {
  static constexpr bool may_idle_early = true;  // past the last row (absmax_rows)
  static void run(INFER_REDUCE_PARAMS);
};

#undef INFER_REDUCE_PARAMS

// Launch stubs; each is exported for `long` and for `long long` sizes.
#define INFER_REDUCE_STUB(NAME)                                                          \
  template <class T>                                                                     \
  int __device_stub__##NAME(const T* src, float* dst, long rows, long cols);             \
  template <class T>                                                                     \
  int __device_stub__##NAME(const T* src, float* dst, long long rows, long long cols);
INFER_REDUCE_STUB(reduce_mt_tv)
INFER_REDUCE_STUB(reduce_mt_small_t_tv)
INFER_REDUCE_STUB(reduce_mt_big_mt_impl)
#undef INFER_REDUCE_STUB

}  // namespace ryx3
