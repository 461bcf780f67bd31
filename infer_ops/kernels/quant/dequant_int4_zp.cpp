#include "kernels/quant/dequant_int4_zp.h"

#include <algorithm>

#include "kernels/common/half.h"
#include "kernels/quant/quant_rules.h"

namespace ryx3 {
namespace {

// Columns handled at a time: a block of every row of the invocation shares
// one unpacking of its group's zero points and one widening of its scales.
constexpr int64_t kBlock = 1024;

// The codes of columns [0, len) of a packed row from its first byte b (len
// even; for MODE 1 a multiple of 64), one per byte.
template <int MODE>
INFER_OPS_MULTIVERSION void unpack(const uint8_t* __restrict__ b, int64_t len,
                                   uint8_t* __restrict__ q) {
  if constexpr (MODE == 0) {
    for (int64_t i = 0; i < len / 2; ++i) {
      q[2 * i] = uint8_t(b[i] >> 4);
      q[2 * i + 1] = uint8_t(b[i] & 0xF);
    }
  } else {
    for (int64_t t = 0; t < len / 64; ++t) {
      for (int64_t j = 0; j < 32; ++j) {
        q[64 * t + j] = uint8_t(b[32 * t + j] >> 4);
        q[64 * t + 32 + j] = uint8_t(b[32 * t + j] & 0xF);
      }
    }
  }
}

INFER_OPS_MULTIVERSION void as_floats(const uint8_t* __restrict__ q, int64_t len,
                                      float* __restrict__ out) {
  for (int64_t j = 0; j < len; ++j) out[j] = float(q[j]);
}

// o := (q - z) * s, the difference first.
INFER_OPS_MULTIVERSION void expand(const uint8_t* __restrict__ q, const float* __restrict__ z,
                                   const float* __restrict__ s, int64_t len,
                                   float* __restrict__ o) {
  for (int64_t j = 0; j < len; ++j) o[j] = (float(q[j]) - z[j]) * s[j];
}

template <int MODE>
void dequant_rows(const int* x, const float16* scale, const int* zero, float16* y, int64_t k,
                  int64_t n_packed, int64_t rows_per_group) {
  if (rows_per_group < 1 || k % rows_per_group != 0) {
    ryx_device_fault("infer_dequant_int4_zp: group_arg must be at least 1 and divide k");
    return;
  }
  const int64_t n = 8 * n_packed;
  // Columns in whole 128-column granules: 64 bytes of x, whole MODE 1 chunks.
  const quant::Work w = quant::my_work(quant::Spread::kAuto, k, n, 128);
  if (w.empty()) return;
  const bool flush = !infer_ops::fp::fp16_keeps_subnormals();
  const bool stream = k * n * int64_t(sizeof(float16)) >= quant::kStreamBytes;
  const auto* xb = reinterpret_cast<const uint8_t*>(x);
  const auto* zb = reinterpret_cast<const uint8_t*>(zero);
  const int64_t row_bytes = 4 * n_packed;
  alignas(64) uint8_t q[kBlock];
  alignas(64) float z[kBlock], s[kBlock], o[kBlock];
  alignas(64) float16 h[kBlock];
  for (int64_t c = w.c0; c < w.c1; c += kBlock) {
    const int64_t len = std::min(kBlock, w.c1 - c);
    int64_t group = -1;
    for (int64_t r = w.r0; r < w.r1; ++r) {
      if (r / rows_per_group != group) {
        group = r / rows_per_group;
        unpack<MODE>(zb + group * row_bytes + c / 2, len, q);
        as_floats(q, len, z);
        kernel_detail::widen_half_row(scale + group * n + c, len, s);
      }
      unpack<MODE>(xb + r * row_bytes + c / 2, len, q);
      expand(q, z, s, len, o);
      kernel_detail::narrow_half_row(o, len, h, flush);
      quant::store_bytes(y + r * n + c, h, len * int64_t(sizeof(float16)), stream);
    }
  }
  if (stream) quant::stream_fence();
}

}  // namespace

template <int MODE, bool FLAG, class T>
void infer_dequant_int4_zp<MODE, FLAG, T>::run(const int* x, const T* scale, const int* zero, T* y,
                                               int64_t k, int64_t n_packed, int64_t group_arg) {
  dequant_rows<MODE>(x, scale, zero, y, k, n_packed, group_arg);
}

template <int MODE, bool FLAG, class T>
int __device_stub__infer_dequant_int4_zp(const int* x, const T* scale, const int* zero, T* y,
                                         long k, long n_packed, long group_arg) {
  return infer_ops::fw::kernel_stub<infer_dequant_int4_zp<MODE, FLAG, T>>(x, scale, zero, y, k,
                                                                          n_packed, group_arg);
}
template <int MODE, bool FLAG, class T>
int __device_stub__infer_dequant_int4_zp(const int* x, const T* scale, const int* zero, T* y,
                                         long long k, long long n_packed, long long group_arg) {
  return infer_ops::fw::kernel_stub<infer_dequant_int4_zp<MODE, FLAG, T>>(x, scale, zero, y, k,
                                                                          n_packed, group_arg);
}

}  // namespace ryx3

#define INFER_DEQUANT_KERNEL(MODE)                                                                \
  RYX_KERNEL(0, ryx3::infer_dequant_int4_zp<MODE, false, float16>)                                \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_dequant_int4_zp<MODE, false, float16>( \
      const int*, const float16*, const int*, float16*, long, long, long);                        \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_dequant_int4_zp<MODE, false, float16>( \
      const int*, const float16*, const int*, float16*, long long, long long, long long);
INFER_DEQUANT_KERNEL(0)
INFER_DEQUANT_KERNEL(1)
