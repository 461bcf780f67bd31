/*
 * Exchanges the h and l axes of tensors treated as raw bytes. Each stub passes its arguments to
 * kernel_stub for one kernel type, and that kernel's run works out an element size in bytes and
 * calls swap_or_fault. All four kernels therefore end in the same transpose_blocks::swap and
 * differ in how the element size is found: sizeof(T), sizeof(T) times inner, or a single byte. The
 * instantiations at the end decide which element types can be linked from other sources.
 */
#include "kernels/basic/transpose.h"

#include "kernels/basic/transpose_blocks.h"

namespace ryx3 {
namespace {

// Drops the element type, so esize has to count bytes. With outer 1, h 2, l 3 and esize 4, the
// element at row 0, column 2 moves from byte 8 to byte 16, which is row 2, column 0 of the result.
// A false return from swap is raised as a device fault.
void swap_or_fault(const void* src, void* dst, int64_t outer, int64_t h, int64_t l, int64_t esize) {
  if (!transpose_blocks::swap(static_cast<const char*>(src), static_cast<char*>(dst), outer, h, l,
                              esize))
    ryx_device_fault("transpose kernel: tensor size overflows 64 bits");
}

}  // namespace

// Folds the innermost axis into the element: float16 with inner 8 becomes a plain h by l swap of
// 16-byte elements, so each run stays contiguous and in order.
template <class T>
void infer_transpose_0213_cluster<T>::run(const T* src, T* dst, int64_t outer, int64_t h,
                                          int64_t l, int64_t inner) {
  // An element of the swap is a run of `inner` elements of T.
  int64_t esize;
  // An empty inner axis means there is nothing to move, so it ends quietly, before a zero or
  // negative element size can reach the swap.
  if (inner <= 0) return;
  // The product is checked here because swap sees just the result, and a wrapped one could pass
  // for a valid size. For float, inner = 2^61 gives 2^63 bytes, one more than int64_t can hold.
  if (__builtin_mul_overflow(inner, int64_t(sizeof(T)), &esize)) {
    ryx_device_fault("transpose kernel: tensor size overflows 64 bits");
    // Keeps the wrapped esize away from the swap if the fault call returns.
    return;
  }
  swap_or_fault(src, dst, outer, h, l, esize);
}

// With no inner axis the element is one T: 4 bytes for float, 2 for float16, 1 for int8_t. No
// product is formed here, so no overflow check is needed before the call.
template <class T>
void infer_transpose_021_qtu_bsp<T>::run(const T* src, T* dst, int64_t outer, int64_t h,
                                         int64_t l) {
  swap_or_fault(src, dst, outer, h, l, int64_t(sizeof(T)));
}

// Makes the same call as infer_transpose_021_qtu_bsp and does not test l itself; choosing this
// kernel for short rows is up to the caller.
template <class T>
void infer_transpose_021_small_dim_cluster<T>::run(const T* src, T* dst, int64_t outer, int64_t h,
                                                   int64_t l) {
  swap_or_fault(src, dst, outer, h, l, int64_t(sizeof(T)));
}

// The channel count c takes the place of l, with one-byte elements. For h = 2 and c = 3, the bytes
// a0 b0 c0 a1 b1 c1 come out as a0 a1 b0 b1 c0 c1.
void infer_transpose_nhwc_c3::run(const char* src, char* dst, int64_t outer, int64_t h,
                                  int64_t c) {
  swap_or_fault(src, dst, outer, h, c, 1);
}

template <class T>
int __device_stub__infer_transpose_0213_cluster(const T* src, T* dst, long outer, long h, long l,
                                                long inner) {
  return infer_ops::fw::kernel_stub<infer_transpose_0213_cluster<T>>(src, dst, outer, h, l, inner);
}
// Same kernel as the long overload: T is unchanged and just the dimensions are spelled long long,
// so no pointer cast is needed.
template <class T>
int __device_stub__infer_transpose_0213_cluster(const T* src, T* dst, long long outer, long long h,
                                                long long l, long long inner) {
  return infer_ops::fw::kernel_stub<infer_transpose_0213_cluster<T>>(src, dst, outer, h, l, inner);
}
template <class T>
int __device_stub__infer_transpose_021_qtu_bsp(const T* src, T* dst, long outer, long h, long l) {
  return infer_ops::fw::kernel_stub<infer_transpose_021_qtu_bsp<T>>(src, dst, outer, h, l);
}
template <class T>
int __device_stub__infer_transpose_021_qtu_bsp(const T* src, T* dst, long long outer, long long h,
                                               long long l) {
  return infer_ops::fw::kernel_stub<infer_transpose_021_qtu_bsp<T>>(src, dst, outer, h, l);
}
// Defined for any T but instantiated below for float alone.
template <class T>
int __device_stub__infer_transpose_021_small_dim_cluster(const T* src, T* dst, long outer, long h,
                                                         long l) {
  return infer_ops::fw::kernel_stub<infer_transpose_021_small_dim_cluster<T>>(src, dst, outer, h, l);
}
template <class T>
int __device_stub__infer_transpose_021_small_dim_cluster(const T* src, T* dst, long long outer,
                                                         long long h, long long l) {
  return infer_ops::fw::kernel_stub<infer_transpose_021_small_dim_cluster<T>>(src, dst, outer, h, l);
}
// Not a template, so the export mark sits on the definition itself; the template stubs get theirs
// at their explicit instantiations.
INFER_OPS_EXPORT int __device_stub__infer_transpose_nhwc_c3(const char* src, char* dst, long outer,
                                                            long h, long c) {
  return infer_ops::fw::kernel_stub<infer_transpose_nhwc_c3>(src, dst, outer, h, c);
}
INFER_OPS_EXPORT int __device_stub__infer_transpose_nhwc_c3(const char* src, char* dst,
                                                            long long outer, long long h,
                                                            long long c) {
  return infer_ops::fw::kernel_stub<infer_transpose_nhwc_c3>(src, dst, outer, h, c);
}

// Argument blocks: every field 8 bytes, in parameter order.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<infer_transpose_0213_cluster<float16>>>::
                  offsets == std::array<size_t, 6>{0, 8, 16, 24, 32, 40});
// One element type per kernel is enough, since T appears just behind pointers and cannot move an
// offset.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<infer_transpose_021_qtu_bsp<int8_t>>>::
                  offsets == std::array<size_t, 5>{0, 8, 16, 24, 32});
static_assert(ryx::kernel::layout<ryx::kernel::params_of<infer_transpose_nhwc_c3>>::offsets ==
              std::array<size_t, 5>{0, 8, 16, 24, 32});

}  // namespace ryx3

// These two stay outside the macro below: the first has no type parameter, and the second is built
// for a single type.
RYX_KERNEL(0, ryx3::infer_transpose_nhwc_c3)
RYX_KERNEL(0, ryx3::infer_transpose_021_small_dim_cluster<float>)
template INFER_OPS_EXPORT int ryx3::__device_stub__infer_transpose_021_small_dim_cluster<float>(
    const float*, float*, long, long, long);
// The parameter list picks the overload to instantiate, so each spelling needs its own line.
template INFER_OPS_EXPORT int ryx3::__device_stub__infer_transpose_021_small_dim_cluster<float>(
    const float*, float*, long long, long long, long long);

// Gives one element type two kernels and four stubs, a long and a long long one for each kernel.
#define INFER_TRANSPOSE_INSTANCE(T)                                                            \
  RYX_KERNEL(0, ryx3::infer_transpose_0213_cluster<T>)                                         \
  RYX_KERNEL(1, ryx3::infer_transpose_021_qtu_bsp<T>)                                          \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_transpose_0213_cluster<T>(          \
      const T*, T*, long, long, long, long);                                                   \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_transpose_0213_cluster<T>(          \
      const T*, T*, long long, long long, long long, long long);                               \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_transpose_021_qtu_bsp<T>(           \
      const T*, T*, long, long, long);                                                         \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_transpose_021_qtu_bsp<T>(           \
      const T*, T*, long long, long long, long long);
// The template bodies live in this source, so a stub for a type not listed here compiles against
// the header but fails to link. Other types of 4, 2 or 1 bytes go through the listed type of the
// same width.
INFER_TRANSPOSE_INSTANCE(float)
INFER_TRANSPOSE_INSTANCE(float16)
INFER_TRANSPOSE_INSTANCE(int8_t)
