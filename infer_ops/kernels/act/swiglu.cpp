/*
 * Computes one worker's share of a SwiGLU launch for float, float16 and bfloat16. The stubs
 * forward their arguments to kernel_stub; run validates the sizes, takes its slice of the rows *
 * zrow outputs and passes it to swiglu_rows with the narrowing mode and table.
 */
#include "kernels/act/swiglu.h"

#include "kernels/act/swiglu_rows.h"

namespace ryx3 {

template <class T>
void infer_swiglu<T>::run(const T* x, const T* y, T* z, int64_t row, int64_t rows, int64_t zrow,
                          bool turn) {
  int64_t total;
  // The sign tests come first, so total is set only once they pass; row is not part of the
  // product.
  if (rows < 0 || zrow < 0 || row < 0 || __builtin_mul_overflow(rows, zrow, &total)) {
    ryx_device_fault("infer_swiglu: negative or overflowing sizes");
    return;
  }
  // Slices of 64 outputs keep neighbouring invocations off one cache line of z.
  const auto s = ryx::worker_slice(total, 64);
  if (s.begin >= s.end) return;
  // Streaming is decided from the whole launch's total, not the slice, so workers agree; dividing
  // the threshold avoids overflowing total * sizeof(T).
  act::swiglu_rows<T>(x, y, z, row, zrow, turn, s.begin, s.end, act::narrow_mode(),
                      act::table_for<T>(), total >= act::kStreamBytes / int64_t(sizeof(T)));
}

template <class T>
int __device_stub__infer_swiglu(const T* x, const T* y, T* z, long row, long rows, long zrow,
                                bool turn) {
  return infer_ops::fw::kernel_stub<infer_swiglu<T>>(x, y, z, row, rows, zrow, turn);
}
// long and long long are distinct types even at equal width, so each needs its own overload.
template <class T>
int __device_stub__infer_swiglu(const T* x, const T* y, T* z, long long row, long long rows,
                                long long zrow, bool turn) {
  return infer_ops::fw::kernel_stub<infer_swiglu<T>>(x, y, z, row, rows, zrow, turn);
}

}  // namespace ryx3

// Three pointers, three 8-byte sizes, then the bool at 48.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<ryx3::infer_swiglu<float>>>::offsets ==
              std::array<size_t, 7>{0, 8, 16, 24, 32, 40, 48});

#define INFER_SWIGLU_INSTANCE(T)                                                              \
  RYX_KERNEL(0, ryx3::infer_swiglu<T>)                                                        \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_swiglu<T>(const T*, const T*, T*,   \
                                                                     long, long, long, bool);  \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_swiglu<T>(                          \
      const T*, const T*, T*, long long, long long, long long, bool);
INFER_SWIGLU_INSTANCE(float)
INFER_SWIGLU_INSTANCE(float16)
INFER_SWIGLU_INSTANCE(bfloat16)
