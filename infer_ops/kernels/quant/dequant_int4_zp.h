// Device kernel of dequant2d_int4_zp and its launch stubs.
//
// (x, scale, zero, y, k, n_packed, group_arg): y (k x N float16, N =
// 8 * n_packed) := (q - zero) * scale for the unsigned 4-bit codes q of x, in
// float, rounded to half precision by the process's mode. Rows g * R ...
// g * R + R - 1 (R = group_arg) use row g of scale (N float16) and of zero
// (packed like x). MODE 0: byte b of a row holds column 2b in its high nibble
// and 2b + 1 in its low one; MODE 1: the 32 bytes of chunk t hold columns
// 64t + j (high) and 64t + 32 + j (low). A group_arg below 1 or one that k is
// not a multiple of writes nothing and faults the launch.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

template <int MODE, bool FLAG, class T>
struct infer_dequant_int4_zp {
  static constexpr bool may_idle_early = true;  // past the last row (quant::my_work)
  static void run(const int* x, const T* scale, const int* zero, T* y, int64_t k, int64_t n_packed,
                  int64_t group_arg);
};

// Launch stubs; each is exported for `long` and for `long long` sizes.
template <int MODE, bool FLAG, class T>
int __device_stub__infer_dequant_int4_zp(const int* x, const T* scale, const int* zero, T* y,
                                         long k, long n_packed, long group_arg);
template <int MODE, bool FLAG, class T>
int __device_stub__infer_dequant_int4_zp(const int* x, const T* scale, const int* zero, T* y,
                                         long long k, long long n_packed, long long group_arg);

}  // namespace ryx3
