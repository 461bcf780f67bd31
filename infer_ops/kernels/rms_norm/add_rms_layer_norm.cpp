// Kernels of add_rms_layer_norm: the sum x + y in float normalised, with or
// without its copy in z_add, on the clusters or the tensor engines; and the
// absolute maximum of the stored outputs.
#include <atomic>

#include "kernels/rms_norm/rms_norm.h"
#include "kernels/rms_norm/rms_rows.h"

namespace ryx3 {
namespace {

template <class T, class TW>
void add_norm_rows(float eps, int64_t m, int64_t n, const T* x, const T* y, T* z,
                   const TW* scale, const TW* bias, float* var, T* z_add) {
  using namespace rms_rows;
  rows<T, TW, Src::kSum, Quant::kNone, false, false>(
      Rows<T, TW>{.eps = eps, .m = m, .n = n, .x = x, .y = y, .out = z, .scale = scale,
                  .bias = bias, .z_add = z_add, .z_add_before = true, .stat = var});
}

using kernel_detail::widen;

template <class T>
INFER_OPS_MULTIVERSION uint32_t absmax_bits(const T* __restrict__ z, int64_t count,
                                            uint32_t top) {
  for (int64_t j = 0; j < count; ++j) {
    const uint32_t a = infer_ops::fp::bits(widen(z[j])) & 0x7FFFFFFFu;
    const uint32_t counted = a & (uint32_t(a > 0x7F800000u) - 1u);  // a NaN counts as 0
    top = top > counted ? top : counted;
  }
  return top;
}

}  // namespace

template <class T, class TW>
void infer_add_rms_layer_norm<T, TW>::run(INFER_RMS_ADD_P(T, TW, int64_t)) {
  add_norm_rows(eps, m, n, x, y, z, scale, bias, var, static_cast<T*>(nullptr));
}
template <class T, class TW>
void infer_add_rms_layer_norm_with_output<T, TW>::run(INFER_RMS_ADD_OUT_P(T, TW, int64_t)) {
  add_norm_rows(eps, m, n, x, y, z, scale, bias, var, z_add);
}
template <class T, class TW, bool B>
void infer_add_rms_layer_norm_with_output_qtu<T, TW, B>::run(INFER_RMS_ADD_OUT_P(T, TW, int64_t)) {
  add_norm_rows(eps, m, n, x, y, z, scale, bias, var, B ? z_add : nullptr);
}

// Every invocation folds the floor into its share, so an idle one still
// leaves maxptr[0] at least 1e-30; bit patterns of non-negative floats order
// like their values, so the atomic maximum is one of integers.
template <class T>
void infer_rms_norm_absmax<T>::run(INFER_RMS_ABSMAX_P(T, T, int64_t)) {
  const ryx::Slice s = ryx::worker_slice(count, 1024);
  const uint32_t top = absmax_bits(z + s.begin, s.end - s.begin, rms_rows::kFloorBits);
  std::atomic_ref<uint32_t> at(*reinterpret_cast<uint32_t*>(maxptr));
  uint32_t seen = at.load(std::memory_order_relaxed);
  while (seen < top && !at.compare_exchange_weak(seen, top, std::memory_order_relaxed)) {
  }
}

INFER_RMS_STUB_DEFS(INFER_RMS_TW, infer_add_rms_layer_norm, INFER_RMS_ADD_PL, INFER_RMS_ADD_A, T,
                    TW)
INFER_RMS_STUB_DEFS(INFER_RMS_TW, infer_add_rms_layer_norm_with_output, INFER_RMS_ADD_OUT_PL,
                    INFER_RMS_ADD_OUT_A, T, TW)
INFER_RMS_STUB_DEFS(INFER_RMS_TWB, infer_add_rms_layer_norm_with_output_qtu, INFER_RMS_ADD_OUT_PL,
                    INFER_RMS_ADD_OUT_A, T, TW, B)
INFER_RMS_STUB_DEFS(INFER_RMS_T, infer_rms_norm_absmax, INFER_RMS_ABSMAX_PL, INFER_RMS_ABSMAX_A, T)

}  // namespace ryx3

#define INFER_ADD_RMS_KERNELS(T, TW)                                                         \
  INFER_RMS_INSTANCE(0, infer_add_rms_layer_norm, INFER_RMS_ADD_P(T, TW, long),              \
                     INFER_RMS_ADD_P(T, TW, long long), T, TW)                               \
  INFER_RMS_INSTANCE(0, infer_add_rms_layer_norm_with_output, INFER_RMS_ADD_OUT_P(T, TW, long), \
                     INFER_RMS_ADD_OUT_P(T, TW, long long), T, TW)                           \
  INFER_RMS_INSTANCE(1, infer_add_rms_layer_norm_with_output_qtu,                            \
                     INFER_RMS_ADD_OUT_P(T, TW, long), INFER_RMS_ADD_OUT_P(T, TW, long long), \
                     T, TW, true)                                                            \
  INFER_RMS_INSTANCE(1, infer_add_rms_layer_norm_with_output_qtu,                            \
                     INFER_RMS_ADD_OUT_P(T, TW, long), INFER_RMS_ADD_OUT_P(T, TW, long long), \
                     T, TW, false)

INFER_ADD_RMS_KERNELS(float, float)
INFER_ADD_RMS_KERNELS(float16, float16)
INFER_ADD_RMS_KERNELS(float16, float)
INFER_ADD_RMS_KERNELS(bfloat16, float)
INFER_ADD_RMS_KERNELS(bfloat16, bfloat16)

// The maximum kernels are the library's own: their stubs stay hidden.
#define INFER_RMS_ABSMAX_KERNEL(T)                                                         \
  RYX_KERNEL(0, ryx3::infer_rms_norm_absmax<T>)                                            \
  template int ryx3::__device_stub__infer_rms_norm_absmax<T>(INFER_RMS_ABSMAX_P(T, T, long));
INFER_RMS_ABSMAX_KERNEL(float)
INFER_RMS_ABSMAX_KERNEL(float16)
INFER_RMS_ABSMAX_KERNEL(bfloat16)
