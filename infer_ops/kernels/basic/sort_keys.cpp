// The conversion steps around the float radix sort of long rows of 2-byte
// float keys: widening into float with the comparison's NaN classes, and the
// gather that returns the sorted keys with the bits of x.
#include <cstring>

#include "kernels/basic/sort.h"

namespace ryx3 {
namespace {

inline float widen(float16 v) { return infer_ops::fp::f16_to_f32(v.x); }
inline float widen(bfloat16 v) {
  // Every bfloat16 NaN sorts as the positive NaN, as on the host.
  const uint32_t w = (v.x & 0x7FFFu) > 0x7F80u ? 0x7FC00000u : uint32_t(v.x) << 16;
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

template <class T>
INFER_OPS_MULTIVERSION void widen_block(const T* x, float* keys, int64_t n) {
  for (int64_t i = 0; i < n; ++i) keys[i] = widen(x[i]);
}

}  // namespace

template <class T>
void infer_sort_widen_key<T>::run(const T* x, float* keys, int64_t len) {
  const auto s = ryx::worker_slice(len, 512);
  if (s.begin < s.end) widen_block(x + s.begin, keys + s.begin, s.end - s.begin);
}

template <class T, class TID>
void infer_sort_gather_key<T, TID>::run(const T* x, T* y, const TID* index, int64_t m, int64_t n) {
  if (m <= 0 || n <= 0) return;
  const auto s = ryx::worker_slice(m * n, 512);
  bool faulted = false;
  for (int64_t i = s.begin; i < s.end;) {
    const int64_t r = i / n;
    const int64_t row_end = std::min(s.end, (r + 1) * n);
    const T* xr = x + r * n;
    for (; i < row_end; ++i) {
      const int64_t p = int64_t(index[i]);
      if (p < 0 || p >= n) {
        faulted = true;
        continue;
      }
      y[i] = xr[p];
    }
  }
  if (faulted) ryx_device_fault("sort: a position outside its row");
}

template <class T>
int __device_stub__infer_sort_widen_key(const T* x, float* keys, long len) {
  return infer_ops::fw::kernel_stub<infer_sort_widen_key<T>>(x, keys, len);
}
template <class T, class TID>
int __device_stub__infer_sort_gather_key(const T* x, T* y, const TID* index, long m, long n) {
  return infer_ops::fw::kernel_stub<infer_sort_gather_key<T, TID>>(x, y, index, m, n);
}

}  // namespace ryx3

RYX_KERNEL(0, ryx3::infer_sort_widen_key<float16>)
RYX_KERNEL(0, ryx3::infer_sort_widen_key<bfloat16>)
template int ryx3::__device_stub__infer_sort_widen_key<float16>(const float16*, float*, long);
template int ryx3::__device_stub__infer_sort_widen_key<bfloat16>(const bfloat16*, float*, long);

#define INFER_SORT_GATHER(T, TID)                                                                 \
  RYX_KERNEL(0, ryx3::infer_sort_gather_key<T, TID>)                                              \
  template int ryx3::__device_stub__infer_sort_gather_key<T, TID>(const T*, T*, const TID*, long, \
                                                                  long);
INFER_SORT_GATHER(float16, int)
INFER_SORT_GATHER(float16, long)
INFER_SORT_GATHER(bfloat16, int)
INFER_SORT_GATHER(bfloat16, long)
