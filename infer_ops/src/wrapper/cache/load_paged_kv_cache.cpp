/*
 * Copies the rows of chosen tokens out of a paged cache into a dense array ordered by token, head
 * and channel, scaling int8 entries to a half type on the way. The entry function checks the
 * buffer regions and then dispatches on the device. On the CPU it also checks the slot values and
 * picks either the scaling loop or a plain row copy, both of which index with those values
 * unchecked. On RYX3 the tokens are split into launches of limited size. Token t always belongs to
 * output position t, so a skipped token leaves a gap and does not shift later ones.
 */
#include <algorithm>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "infer_ops/paged_cache.h"
#include "kernels/cache/paged_cache.h"
#include "src/wrapper/cache/paged_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/load_paged_kv_cache";
// These are the line numbers reported with failures and launches; all region checks share one.
constexpr int kRegionLine = 118;
constexpr int kSlotLine = 126;
constexpr int kCopyLine = 62;
constexpr int kUnimplementedLine = 133;
constexpr int kLaunchLine = 94;
// Tokens of one launch.
constexpr int64_t kChunk = 8192;

// int8 entries times the channel's inverse scale, narrowed by the
// process-wide modes.
template <typename TC, typename T, typename TID>
int cpu_wrapper(Context*, const TC* k_cache, T* k, const TID* slots, const float* k_scale_inv,
                int64_t num_tokens, int64_t num_heads, int64_t head_dim, int64_t block_size) {
  for (int64_t t = 0; t < num_tokens; ++t) {
    const int64_t s = slots[t];
    // The token's rows in k keep whatever they held before.
    if (s < 0) continue;  // a token left out
    for (int64_t h = 0; h < num_heads; ++h) {
      // slot_row gives a row number for this slot and head; times head_dim it becomes an element
      // offset. The plain copy below uses the same helper, so both loops read the same cache
      // layout.
      const int64_t src = paged_host::slot_row(s, h, num_heads, block_size) * head_dim;
      // Token 2, head 1 of 4 with head_dim = 64 goes to (2 * 4 + 1) * 64 = 576.
      const int64_t dst = (t * num_heads + h) * head_dim;
      for (int64_t d = 0; d < head_dim; ++d)
        k[dst + d] = T(float(k_cache[src + d]) * k_scale_inv[h * head_dim + d]);
    }
  }
  return SUCCESS;
}

// A cache of the token type: one copy per row, through the copy operator.
template <typename T, typename TID>
int cpu_copy_rows(Context* ctx, const T* k_cache, T* k, const TID* slots, int64_t num_tokens,
                  int64_t num_heads, int64_t head_dim, int64_t block_size) {
  for (int64_t t = 0; t < num_tokens; ++t) {
    const int64_t s = slots[t];
    if (s < 0) continue;
    for (int64_t h = 0; h < num_heads; ++h) {
      const int64_t src = paged_host::slot_row(s, h, num_heads, block_size) * head_dim;
      INFER_OPS_NESTED(ctx, kFile, kCopyLine,
                       copy<T>(ctx, k_cache + src, k + (t * num_heads + h) * head_dim, head_dim));
    }
  }
  return SUCCESS;
}

// Runs one launch per kChunk tokens and stops at the first failure, by which time earlier chunks
// have already been launched. With no tokens it launches nothing and returns SUCCESS.
template <typename TC, typename T, typename TID>
int ryx3_wrapper(Context* ctx, const TC* k_cache, T* k, const TID* slots,
                 const float* k_scale_inv, int64_t num_tokens, int64_t num_heads,
                 int64_t head_dim, int64_t num_blocks, int64_t block_size) {
  for (int64_t o = 0; o < num_tokens; o += kChunk) {
    // 20000 tokens become launches of 8192, 8192 and 3616, at o = 0, 8192 and 16384.
    const int64_t n = std::min(num_tokens - o, kChunk);
    if (int s = fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64, [&] {
          // Only k and slots advance with the chunk. The cache pointer and the scales stay put,
          // because a slot number counts from the start of the whole cache and the scales do not
          // depend on the token.
          return ryx3::__device_stub__infer_load_paged_kv_cache<TC, T, TID>(
              k_cache, k + o * num_heads * head_dim, slots + o, k_scale_inv, n, num_heads,
              head_dim, num_blocks, block_size);
        }))
      return s;
  }
  return SUCCESS;
}

}  // namespace

// Region checks come first for every device, and no output is written until they have all passed.
template <typename TC, typename T, typename TID>
int load_paged_kv_cache(Context* ctx, const TC* k_cache, T* k, const TID* slot_mapping,
                        const float* k_scale_inv, int64_t num_tokens, int64_t num_heads,
                        int64_t head_dim, int64_t num_blocks, int64_t block_size) {
  static_assert(std::is_same_v<TID, int32_t>);
  constexpr bool kInt8 = std::is_same_v<TC, int8_t>;
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<TC, T, TID>("load_paged_kv_cache", k_cache, k, slot_mapping, k_scale_inv,
                         num_tokens, num_heads, head_dim, num_blocks, block_size);
  const int64_t c_len = fw::region_count({num_heads, head_dim, num_blocks, block_size});
  const int64_t x_len = fw::region_count({num_tokens, num_heads, head_dim});
  if (int s = call.in<TC>("k_cache", k_cache, c_len, kRegionLine)) return s;
  if (int s = call.out<T>("k", k, x_len, kRegionLine)) return s;
  if (int s = call.in<TID>("slot_mapping", slot_mapping, num_tokens, kRegionLine)) return s;
  // The scales are demanded only when the cache is int8; otherwise the CPU path never receives
  // them.
  if constexpr (kInt8) {
    const int64_t s_len = fw::region_count({num_heads, head_dim});
    if (int s = call.in<float>("k_scale_inv", k_scale_inv, s_len, kRegionLine)) return s;
  }
  switch (ctx->_dev.type_) {
    case CPU:
      // The bound is the number of slots in the cache: 10 blocks of 128 give 1280.
      if (int s = paged_host::check_slots(call, kSlotLine, slot_mapping, num_tokens,
                                          num_blocks * block_size))
        return s;
      // This must stay if constexpr: cpu_copy_rows takes a cache of type T, so its call would not
      // compile for an int8 cache if the branch were not discarded.
      if constexpr (kInt8)
        return cpu_wrapper<TC, T, TID>(ctx, k_cache, k, slot_mapping, k_scale_inv, num_tokens,
                                       num_heads, head_dim, block_size);
      else
        return cpu_copy_rows<T, TID>(ctx, k_cache, k, slot_mapping, num_tokens, num_heads,
                                     head_dim, block_size);
    case RYX3:
      return ryx3_wrapper<TC, T, TID>(ctx, k_cache, k, slot_mapping, k_scale_inv, num_tokens,
                                      num_heads, head_dim, num_blocks, block_size);
    default: return call.unimplemented(kUnimplementedLine);
  }
}

#define INFER_OPS_LOAD_PAGED_KV_CACHE(TC, T)                                                 \
  template INFER_OPS_EXPORT int load_paged_kv_cache<TC, T, int32_t>(                         \
      Context*, const TC*, T*, const int32_t*, const float*, int64_t, int64_t, int64_t, int64_t, \
      int64_t);
// Each pair is either a half type loaded as itself or int8 scaled into it. The plain copy relies
// on this, since a non-int8 cache has to match the output type.
INFER_OPS_LOAD_PAGED_KV_CACHE(float16, float16)
INFER_OPS_LOAD_PAGED_KV_CACHE(int8_t, float16)
INFER_OPS_LOAD_PAGED_KV_CACHE(bfloat16, bfloat16)
INFER_OPS_LOAD_PAGED_KV_CACHE(int8_t, bfloat16)

}  // namespace infer_ops
