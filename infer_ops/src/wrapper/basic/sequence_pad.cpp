#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "infer_ops/sequence.h"
#include "kernels/basic/sequence.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/basic/sequence_pad";

// float -> integer, truncated toward zero. NaN gives 0 and values beyond the
// range give its nearest end, so the conversion is always defined.
template <class I>
I truncate_to(float v) {
  constexpr float lo = float(std::numeric_limits<I>::min());  // -2^(bits-1), exact
  if (std::isnan(v)) return 0;
  if (v >= -lo) return std::numeric_limits<I>::max();
  if (v < lo) return std::numeric_limits<I>::min();
  return I(v);
}

// The pad value as T, one rule for the host and the device path: narrow
// integers take the low bits of the int32 truncation (two's-complement wrap).
template <class T>
T pad_value_as(float v) {
  if constexpr (std::is_same_v<T, float>) return v;
  else if constexpr (std::is_same_v<T, bfloat16>) return bfloat16(v, false);
  else if constexpr (std::is_same_v<T, float16>) return float16(v);
  else if constexpr (std::is_same_v<T, int64_t>) return truncate_to<int64_t>(v);
  else return T(truncate_to<int32_t>(v));
}

// Sequence b's length, limited to [0, max_seq_len] and to the rows x holds,
// so that a broken offset array never moves a byte outside x or y.
template <class TID>
int64_t rows_to_copy(const TID* lod, int64_t b, int64_t batch, int64_t max_seq_len, int64_t dim) {
  const int64_t start = int64_t(lod[b]);
  const int64_t x_rows = std::clamp<int64_t>(int64_t(lod[batch]), 0, INT64_MAX / dim);
  int64_t len;
  if (__builtin_sub_overflow(int64_t(lod[b + 1]), start, &len) || start < 0 || start >= x_rows)
    return 0;
  return std::min({std::max<int64_t>(len, 0), max_seq_len, x_rows - start});
}

template <typename T, typename TID>
int cpu_wrapper(const T* x, T* y, const TID* lod, int64_t batch, int64_t max_seq_len, int64_t dim,
                int64_t count, bool fill_padding, float pad_value) {
  if (fill_padding) {
    const T v = pad_value_as<T>(pad_value);
    for (int64_t i = 0; i < count; ++i) y[i] = v;
  }
  for (int64_t b = 0; b < batch; ++b) {
    const int64_t n = rows_to_copy(lod, b, batch, max_seq_len, dim) * dim;
    if (n > 0) std::memcpy(y + b * max_seq_len * dim, x + int64_t(lod[b]) * dim, size_t(n) * sizeof(T));
  }
  return SUCCESS;
}

template <typename T, typename TID>
int ryx3_wrapper(Context* ctx, const T* x, const TID* lod, T* y, int64_t batch,
                 int64_t max_seq_len, int64_t dim, bool fill_padding, float pad_value) {
  if (fill_padding) {
    const int64_t count = batch * max_seq_len * dim;  // checked by the caller
    INFER_OPS_NESTED(ctx, kFile, 55, constant<T>(ctx, y, count, pad_value_as<T>(pad_value)));
  }
  return fw::launch(ctx, kFile, 61, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_sequence_pad<TID>(x, y, lod, batch, max_seq_len,
                                                        dim * int64_t(sizeof(T)));
  });
}

// The debug-only check of the offset array, on a host copy of it: it starts
// at 0, no length is negative or above max_seq_len, and x holds the rows it
// names.
template <typename T, typename TID>
int validate_offsets(fw::Call& call, const T* x, const TID* lod, int64_t batch,
                     int64_t max_seq_len, int64_t dim) {
  Context* ctx = call.ctx();
  const size_t entries = size_t(batch) + 1;
  TID* host = static_cast<TID*>(std::calloc(entries, sizeof(TID)));
  if (host == nullptr) {  // no host memory for the copy: the copy step failed
    call.fail(89, fw::text(int(NO_ENOUGH_WORKSPACE)), "==", "SUCCESS");
    return NO_ENOUGH_WORKSPACE;
  }
  struct Free {
    TID* p;
    ~Free() { std::free(p); }
  } release{host};
  if (const int s = do_device2host(ctx, lod, host, int64_t(entries * sizeof(TID)))) {
    call.fail(89, fw::text(s), "==", "SUCCESS");
    return s;
  }
  if (host[0] != 0) return call.fail(90, fw::text(host[0]), "==", fw::text(0));
  int64_t smallest = INT64_MAX, largest = INT64_MIN;
  for (int64_t b = 0; b < batch; ++b) {
    const __int128 d = __int128(host[b + 1]) - host[b];
    const int64_t len = int64_t(std::clamp<__int128>(d, INT64_MIN, INT64_MAX));
    smallest = std::min(smallest, len);
    largest = std::max(largest, len);
  }
  if (smallest < 0) return call.fail(98, fw::text(smallest), ">=", fw::text(0));
  if (largest > max_seq_len) return call.fail(99, fw::text(largest), "<=", fw::text(max_seq_len));
  // Lengths within [0, max_seq_len] from offset 0 keep the product in range.
  return call.in<T>("x", x, int64_t(host[batch]) * dim, 100);
}

}  // namespace

template <typename T, typename TID>
int sequence_pad(Context* ctx, const T* x, T* y, const TID* lod, int64_t batch,
                 int64_t max_seq_len, int64_t dim, bool fill_padding, float pad_value) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TID>("sequence_pad", x, y, lod, batch, max_seq_len, dim, fill_padding, pad_value,
                     fw::l3_size);
  if (batch <= 0) return call.fail(82, fw::text(batch), ">", fw::text(0));
  if (max_seq_len <= 0) return call.fail(83, fw::text(max_seq_len), ">", fw::text(0));
  if (dim <= 0) return call.fail(84, fw::text(dim), ">", fw::text(0));
  // The padded output must have a byte size that 64 bits can hold.
  int64_t count, bytes;
  if (__builtin_mul_overflow(batch, max_seq_len, &count) ||
      __builtin_mul_overflow(count, dim, &count) ||
      __builtin_mul_overflow(count, int64_t(sizeof(T)), &bytes))
    return call.invalid_shape(84, {batch, max_seq_len, dim});
  // Both are read wherever the offsets point; the offset array's own extent
  // is known.
  if (int s = call.first_element<T>(true, "x", x, 85)) return s;
  if (int s = call.in<TID>("lod", lod, batch < INT64_MAX ? batch + 1 : -1, 85)) return s;
  if (ctx->_dev.type_ == RYX3 && tracing_on(ctx) && ((ctx->debug_level() >> 4) & 0xF) != 0) {
    if (const int s = validate_offsets(call, x, lod, batch, max_seq_len, dim)) return s;
  }
  if (int s = call.out<T>("y", y, count, 102)) return s;
  if (ctx->_dev.type_ == CPU)
    return cpu_wrapper(x, y, lod, batch, max_seq_len, dim, count, fill_padding, pad_value);
  ctx_guard guard(ctx);
  if (ctx->_dev.type_ == RYX3)
    return ryx3_wrapper(ctx, x, lod, y, batch, max_seq_len, dim, fill_padding, pad_value);
  return INVALID_PARAM;
}

#define INFER_OPS_SEQUENCE_PAD(T, TID)                                                  \
  template INFER_OPS_EXPORT int sequence_pad<T, TID>(Context*, const T*, T*, const TID*, \
                                                     int64_t, int64_t, int64_t, bool, float);
#define INFER_OPS_SEQUENCE_PAD_T(T) \
  INFER_OPS_SEQUENCE_PAD(T, int32_t) \
  INFER_OPS_SEQUENCE_PAD(T, int64_t)
INFER_OPS_SEQUENCE_PAD_T(float)
INFER_OPS_SEQUENCE_PAD_T(bfloat16)
INFER_OPS_SEQUENCE_PAD_T(float16)
INFER_OPS_SEQUENCE_PAD_T(int64_t)
INFER_OPS_SEQUENCE_PAD_T(int32_t)
INFER_OPS_SEQUENCE_PAD_T(int16_t)
INFER_OPS_SEQUENCE_PAD_T(int8_t)

}  // namespace infer_ops
