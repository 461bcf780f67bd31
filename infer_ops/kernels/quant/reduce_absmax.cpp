#include "kernels/quant/reduce_absmax.h"

#include "kernels/quant/quant_rules.h"

namespace ryx3 {
namespace {

// The rows of this invocation's share, each reduced by the vectorised
// maximum of the quantisers with the floor 0: NaN never wins, and the
// magnitudes are those of the exactly widened elements.
// Rows go to invocations in order, so one given none tells the runtime that
// every later one has none either (a reduction of a few rows then starts
// only the invocations that hold them).
template <class T>
void absmax_rows(const T* src, float* dst, int64_t rows, int64_t cols) {
  const ryx::Slice s = ryx::worker_slice(rows);
  if (s.begin >= s.end) ryx::idle_from_here();
  for (int64_t r = s.begin; r < s.end; ++r) dst[r] = quant::absmax(src + r * cols, cols, 0.0f);
}

}  // namespace

template <class T>
void reduce_mt_tv<T>::run(const T* src, float* dst, int64_t rows, int64_t cols) {
  absmax_rows(src, dst, rows, cols);
}
template <class T>
void reduce_mt_small_t_tv<T>::run(const T* src, float* dst, int64_t rows, int64_t cols) {
  absmax_rows(src, dst, rows, cols);
}
template <class T>
void reduce_mt_big_mt_impl<T>::run(const T* src, float* dst, int64_t rows, int64_t cols) {
  absmax_rows(src, dst, rows, cols);
}

#define INFER_REDUCE_STUB(NAME)                                                           \
  template <class T>                                                                      \
  int __device_stub__##NAME(const T* src, float* dst, long rows, long cols) {             \
    return infer_ops::fw::kernel_stub<NAME<T>>(src, dst, rows, cols);                     \
  }                                                                                       \
  template <class T>                                                                      \
  int __device_stub__##NAME(const T* src, float* dst, long long rows, long long cols) {   \
    return infer_ops::fw::kernel_stub<NAME<T>>(src, dst, rows, cols);                     \
  }
INFER_REDUCE_STUB(reduce_mt_tv)
INFER_REDUCE_STUB(reduce_mt_small_t_tv)
INFER_REDUCE_STUB(reduce_mt_big_mt_impl)
#undef INFER_REDUCE_STUB

}  // namespace ryx3

#define INFER_REDUCE_KERNEL(NAME)                                                             \
  RYX_KERNEL(0, ryx3::NAME<float16>)                                                          \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<float16>(const float16*, float*, \
                                                                     long, long);             \
  template INFER_OPS_EXPORT int ryx3::__device_stub__##NAME<float16>(const float16*, float*, \
                                                                     long long, long long);
INFER_REDUCE_KERNEL(reduce_mt_tv)
INFER_REDUCE_KERNEL(reduce_mt_small_t_tv)
INFER_REDUCE_KERNEL(reduce_mt_big_mt_impl)
