// Device kernels of smooth_quant2d and their launch stubs.
//
// Every kernel computes, for each row i of the m x n matrix it is given,
// v_j = (x_j + shift_j) * smooth_j in float (the kernels named _ns_ have no
// shift), scale_max[i] = max(1e-30, max_j |v_j|) and the int8 codes
// y_j = round_half_away(v_j / (scale_max[i] / 127)). They differ in how they
// spread the work:
//   _bigm<T, H, K>  one row per invocation, staged in an H-float row buffer
//                   (K blocks of 1536 columns), for many rows of at most H
//   _smallm<T>      one row per cluster, its columns over the cluster's cores
//   (plain)<T>      any shape: rows per invocation, or a row shared by a
//                   group of cores when there are fewer rows than cores
//   _qtu<T, B>      tensor-engine launches (_nqtu, 8); B: rows of at most
//                   8192 columns in whole 32-column tiles
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

#define INFER_SQ_SHIFT_PARAMS                                                          \
  const T *x, const T *shift, const T *smooth, int8_t *y, float *scale_max, int64_t m, \
      int64_t n
#define INFER_SQ_NS_PARAMS \
  const T *x, const T *smooth, int8_t *y, float *scale_max, int64_t m, int64_t n

template <class T, int H, int K>
struct infer_smooth_quant_bigm {
  static constexpr bool may_idle_early = true;  // past the last row (smooth_quant_rows)
  static_assert(H == 1536 * K);
  static void run(INFER_SQ_SHIFT_PARAMS);
};
template <class T>
struct infer_smooth_quant_smallm {
  static constexpr bool may_idle_early = true;  // past the last row (smooth_quant_rows)
  static void run(INFER_SQ_SHIFT_PARAMS);
};
template <class T>
struct infer_smooth_quant {
  static constexpr bool may_idle_early = true;  // past the last row (smooth_quant_rows)
  static void run(INFER_SQ_SHIFT_PARAMS);
};
template <class T, int H, int K>
struct infer_smooth_quant_ns_bigm {
  static constexpr bool may_idle_early = true;  // past the last row (smooth_quant_rows)
  static_assert(H == 1536 * K);
  static void run(INFER_SQ_NS_PARAMS);
};
template <class T>
struct infer_smooth_quant_ns_smallm {
  static constexpr bool may_idle_early = true;  // past the last row (smooth_quant_rows)
  static void run(INFER_SQ_NS_PARAMS);
};
template <class T>
struct infer_smooth_quant_ns {
  static constexpr bool may_idle_early = true;  // past the last row (smooth_quant_rows)
  static void run(INFER_SQ_NS_PARAMS);
};
// The tensor-engine kernels take the same seven arguments; in the _ns_ form
// the shift is always null and never read.
template <class T, bool B>
struct infer_smooth_quant_qtu {
  static constexpr bool may_idle_early = true;  // past the last row (smooth_quant_rows)
  static void run(INFER_SQ_SHIFT_PARAMS);
};
template <class T, bool B>
struct infer_smooth_quant_ns_qtu {
  static constexpr bool may_idle_early = true;  // past the last row (smooth_quant_rows)
  static void run(INFER_SQ_SHIFT_PARAMS);
};

// Launch stubs; each is exported for `long` and for `long long` sizes.
template <class T, int H, int K>
int __device_stub__infer_smooth_quant_bigm(const T* x, const T* shift, const T* smooth,
                                           int8_t* y, float* scale_max, long m, long n);
template <class T, int H, int K>
int __device_stub__infer_smooth_quant_bigm(const T* x, const T* shift, const T* smooth,
                                           int8_t* y, float* scale_max, long long m,
                                           long long n);
template <class T>
int __device_stub__infer_smooth_quant_smallm(const T* x, const T* shift, const T* smooth,
                                             int8_t* y, float* scale_max, long m, long n);
template <class T>
int __device_stub__infer_smooth_quant_smallm(const T* x, const T* shift, const T* smooth,
                                             int8_t* y, float* scale_max, long long m,
                                             long long n);
template <class T>
int __device_stub__infer_smooth_quant(const T* x, const T* shift, const T* smooth, int8_t* y,
                                      float* scale_max, long m, long n);
template <class T>
int __device_stub__infer_smooth_quant(const T* x, const T* shift, const T* smooth, int8_t* y,
                                      float* scale_max, long long m, long long n);

template <class T, int H, int K>
int __device_stub__infer_smooth_quant_ns_bigm(const T* x, const T* smooth, int8_t* y,
                                              float* scale_max, long m, long n);
template <class T, int H, int K>
int __device_stub__infer_smooth_quant_ns_bigm(const T* x, const T* smooth, int8_t* y,
                                              float* scale_max, long long m, long long n);
template <class T>
int __device_stub__infer_smooth_quant_ns_smallm(const T* x, const T* smooth, int8_t* y,
                                                float* scale_max, long m, long n);
template <class T>
int __device_stub__infer_smooth_quant_ns_smallm(const T* x, const T* smooth, int8_t* y,
                                                float* scale_max, long long m, long long n);
template <class T>
int __device_stub__infer_smooth_quant_ns(const T* x, const T* smooth, int8_t* y,
                                         float* scale_max, long m, long n);
template <class T>
int __device_stub__infer_smooth_quant_ns(const T* x, const T* smooth, int8_t* y,
                                         float* scale_max, long long m, long long n);

template <class T, bool B>
int __device_stub__infer_smooth_quant_qtu(const T* x, const T* shift, const T* smooth, int8_t* y,
                                          float* scale_max, long m, long n);
template <class T, bool B>
int __device_stub__infer_smooth_quant_qtu(const T* x, const T* shift, const T* smooth, int8_t* y,
                                          float* scale_max, long long m, long long n);
template <class T, bool B>
int __device_stub__infer_smooth_quant_ns_qtu(const T* x, const T* shift, const T* smooth,
                                             int8_t* y, float* scale_max, long m, long n);
template <class T, bool B>
int __device_stub__infer_smooth_quant_ns_qtu(const T* x, const T* shift, const T* smooth,
                                             int8_t* y, float* scale_max, long long m,
                                             long long n);

#undef INFER_SQ_SHIFT_PARAMS
#undef INFER_SQ_NS_PARAMS

}  // namespace ryx3
