/*
 * Copies len elements between ranges that are either the same or fully apart. Both ranges are
 * checked first, an identical pair then returns without work, and partial overlap is refused
 * before dispatch, which is what lets the host path use memcpy.
 */
#include <cstring>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "kernels/basic/fill_copy.h"

namespace infer_ops {
namespace {

constexpr const char* kFile = "infer_ops/src/wrapper/basic/copy";

template <typename T>
int ryx3_wrapper(Context* ctx, const T* x, T* y, int64_t len) {
  return fw::launch(ctx, kFile, 22, ctx->_ncluster, 64, [&] {
    // This kernel counts bytes, so len is scaled by the element size: 100 floats go in as 400.
    return ryx3::__device_stub__infer_memcpy_1d(reinterpret_cast<const char*>(x),
                                                reinterpret_cast<char*>(y),
                                                len * int64_t(sizeof(T)));
  });
}

}  // namespace

template <typename T>
int copy(Context* ctx, const T* x, T* y, int64_t len) {
  if (ctx == nullptr) return quarn::ryx::api::INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("copy", x, y, len, fw::l3_size);
  if (int s = call.in<T>("x", x, len, 32)) return s;
  if (int s = call.out<T>("y", y, len, 32)) return s;
  // Placed after both range checks, so a bad range is still refused when x equals y, and before
  // the overlap test, which would otherwise receive two identical ranges.
  if (x == y) return 0;
  // Overlapping in part, the copy's order would decide what y holds.
  if (int s = call.apart(32, "y", y, len, "x", x, len)) return s;
  return call.dispatch(
      46,
      [&] {
        std::memcpy(y, x, size_t(len) * sizeof(T));
        return 0;
      },
      [&] { return ryx3_wrapper(ctx, x, y, len); });
}

#define INFER_OPS_COPY(T) template INFER_OPS_EXPORT int copy<T>(Context*, const T*, T*, int64_t);
INFER_OPS_COPY(float)
INFER_OPS_COPY(double)
INFER_OPS_COPY(float16)
INFER_OPS_COPY(bfloat16)
INFER_OPS_COPY(int)
INFER_OPS_COPY(short)
INFER_OPS_COPY(signed char)
INFER_OPS_COPY(unsigned char)
INFER_OPS_COPY(long)
INFER_OPS_COPY(bool)

}  // namespace infer_ops
