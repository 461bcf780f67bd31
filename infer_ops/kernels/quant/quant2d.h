// Device kernels of quant2d and their launch stubs.
//
// Every kernel takes (x, y, scale, m, n, ldx): for each of its m rows (row r
// of x at element r * ldx) scale[r] = max(1e-30, max |x|) and the int8 codes
// y[r * n + j] of the row against that bound (ties to even, +-127). They
// differ only in how a launch deals out the rows (quant_rules.h):
//   _smallm<T>         fewer rows than clusters: rows over clusters, a row's
//                      columns over a few of its cluster's cores
//   _midm<T, H, K>,    contiguous row ranges, one per invocation; H names
//   _bigm<T, H, K>     the row-length bucket the operator chose (1536, 6144,
//                      12288, 24576), K its blocks; one body serves them all
//   (plain)<T>, _qtu   rows per invocation, a long row shared by a few cores
//                      when rows are fewer than invocations; _qtu<T, A, B>
//                      are the tensor-engine forms (A: rows of whole 32-column
//                      tiles up to 8192 columns)
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

#define INFER_Q2D_PARAMS const T *x, int8_t *y, float *scale, int64_t m, int64_t n, int64_t ldx

template <class T>
struct infer_quant2d_smallm {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2D_PARAMS);
};
template <class T, int H, int K>
struct infer_quant2d_midm {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2D_PARAMS);
};
template <class T, int H, int K>
struct infer_quant2d_bigm {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2D_PARAMS);
};
template <class T>
struct infer_quant2d {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2D_PARAMS);
};
template <class T, bool A, bool B>
struct infer_quant2d_qtu {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2D_PARAMS);
};

#undef INFER_Q2D_PARAMS

// Launch stubs; each is exported for `long` and for `long long` sizes.
#define INFER_Q2D_STUB(NAME, ...)                                                           \
  template <__VA_ARGS__>                                                                    \
  int __device_stub__##NAME(const T* x, int8_t* y, float* scale, long m, long n, long ldx); \
  template <__VA_ARGS__>                                                                    \
  int __device_stub__##NAME(const T* x, int8_t* y, float* scale, long long m, long long n,  \
                            long long ldx);
INFER_Q2D_STUB(infer_quant2d_smallm, class T)
INFER_Q2D_STUB(infer_quant2d_midm, class T, int H, int K)
INFER_Q2D_STUB(infer_quant2d_bigm, class T, int H, int K)
INFER_Q2D_STUB(infer_quant2d, class T)
INFER_Q2D_STUB(infer_quant2d_qtu, class T, bool A, bool B)
#undef INFER_Q2D_STUB

}  // namespace ryx3
