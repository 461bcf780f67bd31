#include "kernels/basic/add.h"

#include "kernels/common/stream_out.h"

namespace ryx3 {
namespace {

// With two NaN operands the sum is x's NaN, quieted, whatever order the
// compiler gives the operands (the host path follows the same rule).
using infer_ops::fp::add_nan_first;

INFER_OPS_MULTIVERSION void add_run(const float* x, const float* y, float* z, int64_t n) {
  for (int64_t i = 0; i < n; ++i) z[i] = add_nan_first(x[i], y[i]);
}

// The sum is narrowed by adding half a unit and truncating, with no case of
// its own for NaN: the host path of the operator rounds the same way.
INFER_OPS_MULTIVERSION void add_run(const bfloat16* x, const bfloat16* y, bfloat16* z, int64_t n) {
  const uint16_t* xs = &x->x;
  const uint16_t* ys = &y->x;
  uint16_t* zs = &z->x;
  for (int64_t i = 0; i < n; ++i) {
    const float s =
        add_nan_first(infer_ops::fp::bf16_to_f32(xs[i]), infer_ops::fp::bf16_to_f32(ys[i]));
    zs[i] = uint16_t((infer_ops::fp::bits(s) + 0x8000u) >> 16);
  }
}

// float16 sums round to nearest even under the process-wide half mode.
INFER_OPS_MULTIVERSION void add_run(const float16* x, const float16* y, float16* z, int64_t n,
                                    bool keep_subnormal) {
  const uint16_t* xs = &x->x;
  const uint16_t* ys = &y->x;
  uint16_t* zs = &z->x;
  for (int64_t i = 0; i < n; ++i) {
    const float s =
        add_nan_first(infer_ops::fp::f16_to_f32(xs[i]), infer_ops::fp::f16_to_f32(ys[i]));
    zs[i] = infer_ops::fp::f32_to_f16(s, keep_subnormal);
  }
}

}  // namespace

template <class T>
void infer_add_qtu<T>::run(const T* x, const T* y, T* z, int64_t m, int64_t n) {
  // The rows are contiguous, so the engines share the flat run of m * n
  // elements in whole cache lines.
  int64_t total;
  if (__builtin_mul_overflow(m, n, &total)) {
    ryx_device_fault("infer_add_qtu: m * n overflows");
    return;
  }
  const auto s = ryx::worker_slice(total, 64 / int64_t(sizeof(T)));
  if (s.begin >= s.end) return;
  const T* xs = x + s.begin;
  const T* ys = y + s.begin;
  const bool stream = total >= kernel_detail::kStreamOutBytes / int64_t(sizeof(T));
  const bool keep_subnormal = std::is_same_v<T, float16> && infer_ops::fp::fp16_keeps_subnormals();
  kernel_detail::write_out(z + s.begin, s.end - s.begin, stream, [&](T* out, int64_t at, int64_t n) {
    if constexpr (std::is_same_v<T, float16>) add_run(xs + at, ys + at, out, n, keep_subnormal);
    else add_run(xs + at, ys + at, out, n);
  });
}

template <class T>
int __device_stub__infer_add_qtu(const T* x, const T* y, T* z, long m, long n) {
  return infer_ops::fw::kernel_stub<infer_add_qtu<T>>(x, y, z, m, n);
}
template <class T>
int __device_stub__infer_add_qtu(const T* x, const T* y, T* z, long long m, long long n) {
  return infer_ops::fw::kernel_stub<infer_add_qtu<T>>(x, y, z, m, n);
}

}  // namespace ryx3

// The argument block: five 8-byte values at 0, 8, 16, 24 and 32.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<ryx3::infer_add_qtu<float>>>::offsets ==
              std::array<size_t, 5>{0, 8, 16, 24, 32});

#define INFER_ADD_QTU_INSTANCE(T)                                                              \
  RYX_KERNEL(1, ryx3::infer_add_qtu<T>)                                                        \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_add_qtu<T>(const T*, const T*, T*,   \
                                                                      long, long);             \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_add_qtu<T>(const T*, const T*, T*,   \
                                                                      long long, long long);
INFER_ADD_QTU_INSTANCE(float16)
INFER_ADD_QTU_INSTANCE(float)
INFER_ADD_QTU_INSTANCE(bfloat16)
