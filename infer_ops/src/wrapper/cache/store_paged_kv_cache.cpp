/*
 * Writes the keys, and optionally the values, of a run of tokens into a cache made of fixed-size
 * blocks, at the slot the caller names for each token. The entry point checks sizes and arrays,
 * then branches on the device: the host path also checks the slots and copies element by element,
 * while RYX3 launches a kernel with the same arguments. Elements pass through one conversion that
 * either scales to an int8 code or, without a scale, copies or wraps them. The value side takes
 * part when both its source and its cache are given.
 */
#include <cmath>
#include <cstring>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/paged_cache.h"
#include "kernels/cache/paged_cache.h"
#include "src/wrapper/cache/paged_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/store_paged_kv_cache";
constexpr int kHeadDimLine = 142;
// Shared by the array checks, so the argument name passed along with it is what tells them apart.
constexpr int kRegionLine = 150;
constexpr int kSlotLine = 163;
constexpr int kUnimplementedLine = 170;
constexpr int kLaunchLine = 97;

// Limited to [-128, 127], then rounded half away from zero; NaN gives 0.
int8_t round_clamp(float y) {
  // NaN has to go first: both comparisons below are false for it, and converting it to an integer
  // is undefined.
  if (std::isnan(y)) return 0;
  // Limiting before the conversion keeps the result in int8 range, infinities included: 200 gives
  // 127 and -128.7 gives -128. Inside the range 2.5 gives 3 and -2.5 gives -3.
  y = y > 127.0f ? 127.0f : y;
  y = y < -128.0f ? -128.0f : y;
  return int8_t(std::roundf(y));
}

// Truncated toward zero to 32 bits, the low eight bits kept; values that
// have no 32-bit integer give 0.
int8_t wrap_int8(float x) {
  // Converting a float outside the int32 range is undefined, hence the early exit. It also catches
  // -2147483648, which would fit, but whose low byte is 0 anyway.
  if (!std::isfinite(x) || std::fabs(x) >= 2147483648.0f) return 0;
  // 300.7 becomes 300, or 0x12C, and keeps 0x2C = 44; 200 becomes -56. This wraps where
  // round_clamp saturates, so a null scale is not the same as a scale of 1.
  return int8_t(uint8_t(uint32_t(int32_t(x))));
}

// The product is formed in float for both cache types. With x = 0.5 and a scale of 100, an int8
// cache gets 50 and a 16-bit cache gets 50.0. The unscaled 16-bit branch returns x itself, so it
// is meant for T equal to TC.
template <typename T, typename TC>
TC convert(T x, const float* scale, int64_t c) {
  if constexpr (std::is_same_v<TC, int8_t>) {
    return scale ? round_clamp(float(x) * scale[c]) : wrap_int8(float(x));
  } else {
    // An integer in [-128, 127] is exact in the 2-byte types; NaN stores +0.
    return scale ? TC(float(round_clamp(float(x) * scale[c]))) : x;
  }
}

// Copies head by head, since a token's heads are adjacent in the source but placed by slot_row in
// the cache. It relies on check_slots for the upper bound of the slots and has no failure of its
// own.
template <typename T, typename TC>
int cpu_wrapper(Context*, const T* key, const T* value, TC* key_cache, TC* value_cache,
                const int32_t* slots, const float* key_scale, const float* value_scale,
                int64_t num_tokens, int64_t num_heads, int64_t head_dim, int64_t,
                int64_t block_size) {
  const bool values = value != nullptr && value_cache != nullptr;
  for (int64_t t = 0; t < num_tokens; ++t) {
    const int64_t s = slots[t];
    // Must come before slot_row, which would otherwise get a negative slot. The token still uses
    // up its source row: with slots {5, -1, 6}, the third token is read from row 2 and stored in
    // slot 6.
    if (s < 0) continue;  // a token left out
    for (int64_t h = 0; h < num_heads; ++h) {
      // slot_row counts in rows of head_dim elements; the product turns that into an element
      // index.
      const int64_t dst = paged_host::slot_row(s, h, num_heads, block_size) * head_dim;
      const int64_t src = (t * num_heads + h) * head_dim;
      for (int64_t d = 0; d < head_dim; ++d) {
        const int64_t c = h * head_dim + d;
        key_cache[dst + d] = convert<T, TC>(key[src + d], key_scale, c);
        if (values) value_cache[dst + d] = convert<T, TC>(value[src + d], value_scale, c);
      }
    }
  }
  return SUCCESS;
}

template <typename T, typename TC>
int ryx2or3_wrapper(Context* ctx, const T* key, const T* value, TC* key_cache, TC* value_cache,
                    const int32_t* slots, const float* key_scale, const float* value_scale,
                    int64_t num_tokens, int64_t num_heads, int64_t head_dim, int64_t num_blocks,
                    int64_t block_size) {
  // RYX2 gets this far because the entry point sends both device types here; its arguments have
  // been checked by then, so a bad argument is reported ahead of the missing support.
  if (ctx->_dev.type_ == RYX2) {
    _log_unimplement(ctx, kFile, kUnimplementedLine);
    return NOT_IMPLEMENT;
  }
  return fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__store_paged_kv_cache<T, TC>(
        key, value, key_cache, value_cache, slots, key_scale, value_scale, num_tokens, num_heads,
        head_dim, num_blocks, block_size);
  });
}

}  // namespace

template <typename T, typename TC>
int store_paged_kv_cache(Context* ctx, const T* key, const T* value, TC* key_cache,
                         TC* value_cache, const int32_t* slot_mapping, const float* key_scale,
                         const float* value_scale, int64_t num_tokens, int64_t num_heads,
                         int64_t head_dim, int64_t num_blocks, int64_t block_size) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  if (head_dim % 64 != 0) return call.fail(kHeadDimLine, "0", "==", "1");
  call.trace<T, TC>("store_paged_kv_cache", key, value, key_cache, value_cache, slot_mapping,
                    key_scale, value_scale, num_tokens, num_heads, head_dim, num_blocks,
                    block_size);
  const int64_t x_len = fw::region_count({num_tokens, num_heads, head_dim});
  const int64_t c_len = fw::region_count({num_heads, head_dim, num_blocks, block_size});
  const int64_t s_len = fw::region_count({num_heads, head_dim});
  // Has to match the test in cpu_wrapper: the value arrays are checked under this flag and used
  // there under its twin.
  const bool values = value != nullptr && value_cache != nullptr;
  if (int s = call.in<T>("key", key, x_len, kRegionLine)) return s;
  if (int s = call.out<TC>("key_cache", key_cache, c_len, kRegionLine)) return s;
  if (int s = call.in<int32_t>("slot_mapping", slot_mapping, num_tokens, kRegionLine)) return s;
  if (values) {
    if (int s = call.in<T>("value", value, x_len, kRegionLine)) return s;
    if (int s = call.out<TC>("value_cache", value_cache, c_len, kRegionLine)) return s;
  }
  // Each scale array the call reads is checked, whether or not the other
  // side has one.
  if (key_scale != nullptr)
    if (int s = call.in<float>("key_scale", key_scale, s_len, kRegionLine)) return s;
  // A value_scale given without values is not checked, and the host loop does not read it either.
  if (values && value_scale != nullptr)
    if (int s = call.in<float>("value_scale", value_scale, s_len, kRegionLine)) return s;
  switch (ctx->_dev.type_) {
    case CPU:
      // Slots number the positions of the whole cache, so the limit is the product: 4 blocks of
      // 128 give 512. The list is read on the host here, which is why the device cases below do
      // not share this check.
      if (int s = paged_host::check_slots(call, kSlotLine, slot_mapping, num_tokens,
                                          num_blocks * block_size))
        return s;
      return cpu_wrapper<T, TC>(ctx, key, value, key_cache, value_cache, slot_mapping, key_scale,
                                value_scale, num_tokens, num_heads, head_dim, num_blocks,
                                block_size);
    case RYX2:
    case RYX3:
      return ryx2or3_wrapper<T, TC>(ctx, key, value, key_cache, value_cache, slot_mapping,
                                    key_scale, value_scale, num_tokens, num_heads, head_dim,
                                    num_blocks, block_size);
    default: return call.unimplemented(kUnimplementedLine);
  }
}

// Instantiates the supported pairs, as the template body is not visible to callers. A 16-bit cache
// has the same type as its source, which the unscaled copy in convert needs.
#define INFER_OPS_STORE_PAGED_KV_CACHE(T, TC)                                                  \
  template INFER_OPS_EXPORT int store_paged_kv_cache<T, TC>(                                   \
      Context*, const T*, const T*, TC*, TC*, const int32_t*, const float*, const float*,      \
      int64_t, int64_t, int64_t, int64_t, int64_t);
INFER_OPS_STORE_PAGED_KV_CACHE(float16, int8_t)
INFER_OPS_STORE_PAGED_KV_CACHE(bfloat16, int8_t)
INFER_OPS_STORE_PAGED_KV_CACHE(float16, float16)
INFER_OPS_STORE_PAGED_KV_CACHE(bfloat16, bfloat16)

}  // namespace infer_ops
