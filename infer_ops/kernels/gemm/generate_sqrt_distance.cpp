#include "kernels/gemm/generate_sqrt_distance.h"

#include <cmath>

namespace ryx3 {
namespace {

INFER_OPS_MULTIVERSION void fill_distances(float* x, int64_t begin, int64_t end, int64_t n) {
  for (int64_t i = begin; i < end; ++i) x[i] = float(0.0 - std::sqrt(double(n - 1 - i)));
}

}  // namespace

template <class T>
void infer_generate_sqrt_distance<T>::run(T* x, int64_t n) {
  static_assert(std::is_same_v<T, float>);
  const auto s = ryx::worker_slice(n, 16);  // whole cache lines per core
  if (s.begin < s.end) fill_distances(x, s.begin, s.end, n);
}

template <class T>
int __device_stub__infer_generate_sqrt_distance(T* x, long n) {
  return infer_ops::fw::kernel_stub<infer_generate_sqrt_distance<T>>(x, n);
}
template <class T>
int __device_stub__infer_generate_sqrt_distance(T* x, long long n) {
  return infer_ops::fw::kernel_stub<infer_generate_sqrt_distance<T>>(x, n);
}

}  // namespace ryx3

RYX_KERNEL(0, ryx3::infer_generate_sqrt_distance<float>)
template INFER_OPS_EXPORT int ryx3::__device_stub__infer_generate_sqrt_distance<float>(float*, long);
template INFER_OPS_EXPORT int ryx3::__device_stub__infer_generate_sqrt_distance<float>(float*,
                                                                                       long long);
