// Device kernels of transpose and their launch stubs. Each kernel performs one
// block swap: src viewed as [outer][h][l][inner] is written to dst as
// [outer][l][h][inner]. They move bit patterns only, so the float kernels also
// carry int32 and int64 data, the float16 kernels bfloat16 and int16 data and
// the int8 kernels uint8 and bool data. Invocations past the last one with
// work tell the runtime that they and all after them have nothing to do
// (ryx::idle_from).
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// Any inner >= 1.
template <class T>
struct infer_transpose_0213_cluster {
  static constexpr bool may_idle_early = true;
  static void run(const T* src, T* dst, int64_t outer, int64_t h, int64_t l, int64_t inner);
};

// inner = 1, on the tensor engine: [outer][h][l] -> [outer][l][h].
template <class T>
struct infer_transpose_021_qtu_bsp {
  static constexpr bool may_idle_early = true;
  static void run(const T* src, T* dst, int64_t outer, int64_t h, int64_t l);
};

// inner = 1 with short rows (l <= 15).
template <class T>
struct infer_transpose_021_small_dim_cluster {
  static constexpr bool may_idle_early = true;
  static void run(const T* src, T* dst, int64_t outer, int64_t h, int64_t l);
};

// inner = 1 with rows of three bytes: [outer][h][3] -> [outer][3][h].
struct infer_transpose_nhwc_c3 {
  static constexpr bool may_idle_early = true;
  static void run(const char* src, char* dst, int64_t outer, int64_t h, int64_t c);
};

template <class T>
int __device_stub__infer_transpose_0213_cluster(const T* src, T* dst, long outer, long h, long l,
                                                long inner);
template <class T>
int __device_stub__infer_transpose_0213_cluster(const T* src, T* dst, long long outer, long long h,
                                                long long l, long long inner);
template <class T>
int __device_stub__infer_transpose_021_qtu_bsp(const T* src, T* dst, long outer, long h, long l);
template <class T>
int __device_stub__infer_transpose_021_qtu_bsp(const T* src, T* dst, long long outer, long long h,
                                               long long l);
template <class T>
int __device_stub__infer_transpose_021_small_dim_cluster(const T* src, T* dst, long outer, long h,
                                                         long l);
template <class T>
int __device_stub__infer_transpose_021_small_dim_cluster(const T* src, T* dst, long long outer,
                                                         long long h, long long l);
int __device_stub__infer_transpose_nhwc_c3(const char* src, char* dst, long outer, long h, long c);
int __device_stub__infer_transpose_nhwc_c3(const char* src, char* dst, long long outer,
                                           long long h, long long c);

}  // namespace ryx3
