// Device kernels of quant2d_per_token and their launch stubs.
//
// The computed-scale kernels take (x, y, scale, m, n): for each of the m
// dense rows of x, scale[r] = max(1e-30, max |x|) and the row's codes
// against it; the given-scale kernel takes (x, scale, y, m, n) and codes
// row r against scale[r]. TY is signed char (int8 codes, rows of n bytes) or
// int4_t (packed codes, rows of n / 2 + n % 2 bytes, the even column in the
// low nibble). The families share quant2d's names and deal out rows as its
// kernels do (quant2d.h); their template parameter lists differ, so their
// types live in ryx3::token and the kernel image names them by the public
// name. One body serves every row-length bucket H (K its blocks).
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

namespace token {

#define INFER_Q2DT_PARAMS const T *x, TY *y, float *scale, int64_t m, int64_t n

template <class T, class TS, class TY>
struct infer_quant2d_smallm {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2DT_PARAMS);
};
template <class T, class TS, class TY, int H, int K>
struct infer_quant2d_midm {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2DT_PARAMS);
};
template <class T, class TS, class TY, int H, int K>
struct infer_quant2d_bigm {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2DT_PARAMS);
};
template <class T, class TS, class TY>
struct infer_quant2d {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(INFER_Q2DT_PARAMS);
};

#undef INFER_Q2DT_PARAMS

}  // namespace token

template <class T, class TS, class TY>
struct infer_quant2d_per_token_input_scale {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(const T* x, const float* scale, TY* y, int64_t m, int64_t n);
};

// Launch stubs; each is exported for `long` and for `long long` sizes.
#define INFER_Q2DT_STUB(NAME, ...)                                            \
  template <__VA_ARGS__>                                                      \
  int __device_stub__##NAME(const T* x, TY* y, float* scale, long m, long n); \
  template <__VA_ARGS__>                                                      \
  int __device_stub__##NAME(const T* x, TY* y, float* scale, long long m, long long n);
INFER_Q2DT_STUB(infer_quant2d_smallm, class T, class TS, class TY)
INFER_Q2DT_STUB(infer_quant2d_midm, class T, class TS, class TY, int H, int K)
INFER_Q2DT_STUB(infer_quant2d_bigm, class T, class TS, class TY, int H, int K)
INFER_Q2DT_STUB(infer_quant2d, class T, class TS, class TY)
#undef INFER_Q2DT_STUB

template <class T, class TS, class TY>
int __device_stub__infer_quant2d_per_token_input_scale(const T* x, const float* scale, TY* y,
                                                       long m, long n);
template <class T, class TS, class TY>
int __device_stub__infer_quant2d_per_token_input_scale(const T* x, const float* scale, TY* y,
                                                       long long m, long long n);

}  // namespace ryx3
