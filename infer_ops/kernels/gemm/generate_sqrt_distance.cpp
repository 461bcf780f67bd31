#include "kernels/gemm/generate_sqrt_distance.h"

#include <algorithm>
#include <cmath>

#include <immintrin.h>

#include "ryx/cpu_level.h"

namespace ryx3 {
namespace {

// Distances below 2^53 are exact doubles, so a block's distances count down
// from its first one in double arithmetic (a 64-bit integer conversion per
// element would not vectorise). The compiler keeps an error path for every
// square root and so does not vectorise the loop itself; on x86-64-v3
// machines it is written with the vector instructions.
void fill_block_base(float* out, int32_t count, double first) {
  for (int32_t k = 0; k < count; ++k) out[k] = float(0.0 - std::sqrt(first - double(k)));
}
__attribute__((target("arch=x86-64-v3"))) void fill_block_v3(float* out, int32_t count,
                                                             double first) {
  const __m256d four = _mm256_set1_pd(4.0);
  __m256d d = _mm256_sub_pd(_mm256_set1_pd(first), _mm256_set_pd(3.0, 2.0, 1.0, 0.0));
  int32_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256d r = _mm256_sub_pd(_mm256_setzero_pd(), _mm256_sqrt_pd(d));
    _mm_storeu_ps(out + k, _mm256_cvtpd_ps(r));
    d = _mm256_sub_pd(d, four);  // exact: integers below 2^53
  }
  for (; k < count; ++k) out[k] = float(0.0 - std::sqrt(first - double(k)));
}

void fill_block(float* out, int32_t count, double first) {
  if (::ryx::cpu::runs_v3()) return fill_block_v3(out, count, first);
  fill_block_base(out, count, first);
}

void fill_distances(float* x, int64_t begin, int64_t end, int64_t n) {
  constexpr int64_t kExact = int64_t(1) << 53;
  constexpr int64_t kBlock = int64_t(1) << 20;
  int64_t i = begin;
  for (; i < end && n - 1 - i >= kExact; ++i) x[i] = float(0.0 - std::sqrt(double(n - 1 - i)));
  for (; i < end; i += kBlock)
    fill_block(x + i, int32_t(std::min(kBlock, end - i)), double(n - 1 - i));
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
