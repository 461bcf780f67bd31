#include "kernels/evaluation/eval_simd.h"

#include <cmath>

#include "kernels/common/half.h"
#include "ryx/cpu_level.h"

namespace ryx3 {
namespace {

using kernel_detail::widen;

constexpr int kLanes = 16;

// One pass of operation `op` over x[0, n); independent lanes let it vectorise.
// Its sums go nowhere, so their order is free: Fused squares them into the
// sums with fused multiply-adds, for a caller built for FMA.
template <class T, bool Fused>
__attribute__((always_inline)) inline float pass_body(const T* x, int64_t n, int64_t op) {
  float acc[kLanes] = {};
  int64_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    if (op == 1) {
      for (int k = 0; k < kLanes; ++k) {
        const float v = widen(x[j + k]);
        if constexpr (Fused) acc[k] = __builtin_fmaf(v, v, acc[k]);
        else acc[k] += v * v;
      }
    } else if (op == 2) {
      for (int k = 0; k < kLanes; ++k) {
        const float a = std::fabs(widen(x[j + k]));
        acc[k] = a > acc[k] ? a : acc[k];
      }
    } else if (op == 0) {
      for (int k = 0; k < kLanes; ++k) acc[k] += widen(x[j + k]);
    } else {
      for (int k = 0; k < kLanes; ++k) acc[k] = widen(x[j + k]);
    }
  }
  for (; j < n; ++j) acc[0] += widen(x[j]);
  float r = 0;
  for (int k = 0; k < kLanes; ++k) r += acc[k];
  return r;
}

template <class T>
INFER_OPS_MULTIVERSION float pass_plain(const T* x, int64_t n, int64_t op) {
  return pass_body<T, false>(x, n, op);
}
template <class T>
__attribute__((target("arch=x86-64-v3"))) float pass_fused(const T* x, int64_t n, int64_t op) {
  return pass_body<T, true>(x, n, op);
}
// The sums of squares take the fused form where the machine has FMA.
template <class T>
float pass(const T* x, int64_t n, int64_t op) {
  return op == 1 && ::ryx::cpu::runs_v3() ? pass_fused(x, n, op) : pass_plain(x, n, op);
}

}  // namespace

template <class T>
void infer_ops_eval_simd_infer<T>::run(const T* x, int64_t m, int64_t n, int64_t op,
                                       int64_t loop_time) {
  int64_t count;
  if (__builtin_mul_overflow(m, n, &count) || count <= 0) return;
  const auto s = ryx::worker_slice(count, 64 / int64_t(sizeof(T)));
  if (s.begin >= s.end) return;
  // The results go nowhere the caller sees; the volatile store keeps the
  // passes from being optimised away.
  volatile float sink = 0;
  for (int64_t r = 0; r < loop_time; ++r) sink = sink + pass(x + s.begin, s.end - s.begin, op);
}

template <class T>
int __device_stub__infer_ops_eval_simd_infer(const T* x, long m, long n, long op, long loop_time) {
  return infer_ops::fw::kernel_stub<infer_ops_eval_simd_infer<T>>(x, m, n, op, loop_time);
}
template <class T>
int __device_stub__infer_ops_eval_simd_infer(const T* x, long long m, long long n, long long op,
                                             long long loop_time) {
  return infer_ops::fw::kernel_stub<infer_ops_eval_simd_infer<T>>(x, m, n, op, loop_time);
}

// x at 0, m, n, op and loop_time at 8, 16, 24 and 32.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<infer_ops_eval_simd_infer<float>>>::offsets ==
              std::array<size_t, 5>{0, 8, 16, 24, 32});

}  // namespace ryx3

#define INFER_EVAL_SIMD_INSTANCE(T)                                                           \
  RYX_KERNEL(0, ryx3::infer_ops_eval_simd_infer<T>)                                           \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_ops_eval_simd_infer<T>(            \
      const T*, long, long, long, long);                                                      \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_ops_eval_simd_infer<T>(            \
      const T*, long long, long long, long long, long long);
INFER_EVAL_SIMD_INSTANCE(float16)
INFER_EVAL_SIMD_INSTANCE(float)
