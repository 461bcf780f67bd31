/*
 * Fills an array with one value and copies raw bytes, each invocation handling its own slice of
 * the range. The fill turns the value into an unsigned pattern of the same size and writes it
 * through the shared output helper, with streaming requested for large arrays; the copy is a plain
 * memcpy. An invocation with an empty slice reports itself and its successors idle, which relies
 * on slices being handed out in invocation order.
 */
#include "kernels/basic/fill_copy.h"

#include <cstring>

#include "kernels/common/stream_out.h"

namespace ryx3 {
namespace {

// The fill moves bit patterns, so it runs on the unsigned type of T's size.
template <class U>
INFER_OPS_MULTIVERSION void fill(U* p, int64_t n, U value) {
  for (int64_t i = 0; i < n; ++i) p[i] = value;
}

// The primary template has no definition, so an element size other than 1, 2, 4 or 8 bytes fails
// to compile.
template <size_t N>
struct bits_of;
template <> struct bits_of<1> { using type = uint8_t; };
template <> struct bits_of<2> { using type = uint16_t; };
template <> struct bits_of<4> { using type = uint32_t; };
template <> struct bits_of<8> { using type = uint64_t; };

}  // namespace

// array is untyped, but count is in elements of T: the granule is 16 elements for float and 8 for
// double.
template <class T>
void infer_constant<T>::run(char* array, int64_t count, T value) {
  // Slices of whole cache lines keep two cores off one line.
  const auto s = ryx::worker_slice(count, 64 / int64_t(sizeof(T)) > 0 ? 64 / int64_t(sizeof(T)) : 1);
  if (s.begin >= s.end) {
    ryx::idle_from_here();  // as are all later invocations: a small fill costs its few
    return;
  }
  using U = typename bits_of<sizeof(T)>::type;
  U pattern;
  // Copying the bytes keeps the exact bits, such as a NaN payload or the sign of -0.0.
  std::memcpy(&pattern, &value, sizeof pattern);
  const bool stream = count >= kernel_detail::kStreamOutBytes / int64_t(sizeof(T));
  // The position argument is ignored because each element gets the same pattern.
  kernel_detail::write_out(reinterpret_cast<U*>(array) + s.begin, s.end - s.begin, stream,
                           [&](U* out, int64_t, int64_t n) { fill(out, n, pattern); });
}

void infer_memcpy_1d::run(const char* src, char* dst, int64_t bytes) {
  const auto s = ryx::worker_slice(bytes, 4096);
  if (s.begin >= s.end) {
    ryx::idle_from_here();  // as are all later invocations: a small copy costs its few
    return;
  }
  // src and dst must not overlap, both for memcpy and because other invocations copy their slices
  // independently.
  std::memcpy(dst + s.begin, src + s.begin, size_t(s.end - s.begin));
}

template <class T>
int __device_stub__infer_constant(char* array, long count, T value) {
  return infer_ops::fw::kernel_stub<infer_constant<T>>(array, count, value);
}
template <class T>
int __device_stub__infer_constant(char* array, long long count, T value) {
  return infer_ops::fw::kernel_stub<infer_constant<T>>(array, count, value);
}

INFER_OPS_EXPORT int __device_stub__infer_memcpy_1d(const char* src, char* dst, long bytes) {
  return infer_ops::fw::kernel_stub<infer_memcpy_1d>(src, dst, bytes);
}
INFER_OPS_EXPORT int __device_stub__infer_memcpy_1d(const char* src, char* dst, long long bytes) {
  return infer_ops::fw::kernel_stub<infer_memcpy_1d>(src, dst, bytes);
}

}  // namespace ryx3

RYX_KERNEL(0, ryx3::infer_memcpy_1d)

#define INFER_CONSTANT_INSTANCE(T)                                                         \
  RYX_KERNEL(0, ryx3::infer_constant<T>)                                                   \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_constant<T>(char*, long, T);      \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_constant<T>(char*, long long, T);
INFER_CONSTANT_INSTANCE(float)
INFER_CONSTANT_INSTANCE(double)
INFER_CONSTANT_INSTANCE(float16)
INFER_CONSTANT_INSTANCE(bfloat16)
INFER_CONSTANT_INSTANCE(int)
INFER_CONSTANT_INSTANCE(short)
INFER_CONSTANT_INSTANCE(signed char)
INFER_CONSTANT_INSTANCE(unsigned char)
INFER_CONSTANT_INSTANCE(long)
INFER_CONSTANT_INSTANCE(bool)
