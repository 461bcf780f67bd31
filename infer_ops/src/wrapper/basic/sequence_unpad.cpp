#include <algorithm>
#include <cstring>

#include "framework/framework.h"
#include "infer_ops/sequence.h"
#include "kernels/basic/sequence.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/basic/sequence_unpad";

// The shape test: positive sizes whose products, and the byte size of x, fit
// in 64 bits; 32-bit counts on RYX1 and RYX2; and a batch that fits the 32-bit
// batch argument of the RYX3 kernel.
template <typename T>
bool valid_shape(DeviceType dev, int64_t batch, int64_t max_seq_len, int64_t dim, int64_t& n) {
  const bool narrow = dev == RYX1 || dev == RYX2;
  constexpr int64_t k31 = int64_t(1) << 31;
  int64_t slots, bytes, entries;
  if (batch <= 0 || max_seq_len <= 0 || dim <= 0) return false;
  if ((narrow || dev == RYX3) && batch >= k31) return false;
  if (__builtin_mul_overflow(batch, max_seq_len, &slots) || (narrow && slots >= k31)) return false;
  if (__builtin_mul_overflow(slots, dim, &n) || (narrow && n >= k31)) return false;
  return !__builtin_mul_overflow(n, int64_t(sizeof(T)), &bytes) &&
         !__builtin_add_overflow(batch, 1, &entries);
}

// Sequence b lands at row lod[b] - lod[0] of y, which is the running sum of
// the lengths before it for any offset array within the contract. Lengths are
// limited to [0, max_seq_len] and rows to those y holds, so a broken offset
// array never moves a byte outside x or y.
template <typename T, typename TID>
int cpu_wrapper(const T* x, T* y, const TID* lod, int64_t batch, int64_t max_seq_len,
                int64_t dim) {
  const int64_t first = int64_t(lod[0]);
  int64_t y_rows;
  if (__builtin_sub_overflow(int64_t(lod[batch]), std::max<int64_t>(first, 0), &y_rows)) y_rows = 0;
  y_rows = std::clamp<int64_t>(y_rows, 0, INT64_MAX / dim);
  const size_t row_bytes = size_t(dim) * sizeof(T);
  for (int64_t b = 0; b < batch; ++b) {
    int64_t at, len;
    if (__builtin_sub_overflow(int64_t(lod[b]), first, &at) || at < 0 || at >= y_rows) continue;
    if (__builtin_sub_overflow(int64_t(lod[b + 1]), int64_t(lod[b]), &len)) continue;
    len = std::min({std::max<int64_t>(len, 0), max_seq_len, y_rows - at});
    if (len > 0)
      std::memcpy(y + at * dim, x + b * max_seq_len * dim, size_t(len) * row_bytes);
  }
  return SUCCESS;
}

template <typename T, typename TID>
int ryx3_wrapper(Context* ctx, const T* x, T* y, const TID* lod, int64_t batch,
                 int64_t max_seq_len, int64_t dim) {
  // The kernel's batch argument carries 32 bits; the shape test keeps batch within them.
  const int64_t batch32 = int64_t(int32_t(batch));
  return fw::launch(ctx, kFile, 48, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_sequence_unpad<TID>(x, y, lod, batch32, max_seq_len,
                                                          dim * int64_t(sizeof(T)));
  });
}

}  // namespace

template <typename T, typename TID>
int sequence_unpad(Context* ctx, const T* x, T* y, const TID* lod, int64_t batch,
                   int64_t max_seq_len, int64_t dim, bool) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TID>("sequence_unpad", x, y, lod, max_seq_len, dim, fw::l3_size);
  int64_t n = 0;
  if (!valid_shape<T>(ctx->_dev.type_, batch, max_seq_len, dim, n))
    return call.invalid_shape(68, {batch, max_seq_len, dim});
  if (int s = call.in<T>("x", x, n, 69)) return s;
  if (int s = call.in<TID>("lody", lod, batch + 1, 70)) return s;
  // y's extent follows from the offsets; it must at least be memory.
  if (int s = call.first_element<T>(false, "y", y, 71)) return s;
  return call.dispatch(
      77, [&] { return cpu_wrapper(x, y, lod, batch, max_seq_len, dim); },
      [&] { return ryx3_wrapper(ctx, x, y, lod, batch, max_seq_len, dim); });
}

#define INFER_OPS_SEQUENCE_UNPAD(T, TID)                                                  \
  template INFER_OPS_EXPORT int sequence_unpad<T, TID>(Context*, const T*, T*, const TID*, \
                                                       int64_t, int64_t, int64_t, bool);
#define INFER_OPS_SEQUENCE_UNPAD_T(T) \
  INFER_OPS_SEQUENCE_UNPAD(T, int32_t) \
  INFER_OPS_SEQUENCE_UNPAD(T, int64_t)
INFER_OPS_SEQUENCE_UNPAD_T(float)
INFER_OPS_SEQUENCE_UNPAD_T(bfloat16)
INFER_OPS_SEQUENCE_UNPAD_T(float16)
INFER_OPS_SEQUENCE_UNPAD_T(int64_t)
INFER_OPS_SEQUENCE_UNPAD_T(int32_t)
INFER_OPS_SEQUENCE_UNPAD_T(int16_t)
INFER_OPS_SEQUENCE_UNPAD_T(int8_t)

}  // namespace infer_ops
