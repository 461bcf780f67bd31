/*
 * Writes the key and value rows of new tokens into a paged cache, each token going to the slot
 * that slot_mapping gives it. The entry point checks the memory regions, then the integer ranges
 * and the block size, and only then dispatches to a host loop or a ryx3 kernel launch. Both take
 * the sizes narrowed to 32 bits, so the range checks have to stay ahead of the dispatch. Source
 * and cache share one element type, which lets the host copy whole rows as bytes.
 */
#include "framework/framework.h"
#include "infer_ops/paged_cache.h"
#include "kernels/cache/paged_cache.h"
#include "src/wrapper/cache/paged_host.h"

#include <cstring>

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/reshape_and_cache";
constexpr int kRegionLine = 84;
constexpr int kSizeLine = 90;
constexpr int kSlotLine = 96;
constexpr int kUnimplementedLine = 104;
constexpr int kLaunchLine = 64;

template <typename T, typename TID>
int cpu_wrapper(Context*, const T* k, const T* v, T* k_cache, T* v_cache, TID* slots,
                int32_t num_tokens, int32_t num_heads, int32_t kd, int32_t vd, int32_t bs) {
  // Values are copied only when both pointers are given; with either one null the call still fills
  // the key cache.
  const bool values = v != nullptr && v_cache != nullptr;
  for (int64_t t = 0; t < num_tokens; ++t) {
    const int64_t s = slots[t];
    if (s < 0) continue;  // a token left out
    for (int64_t h = 0; h < num_heads; ++h) {
      // Scaled by kd or vd, row is where the head's data starts in the cache, while src counts
      // source rows with the heads of one token side by side. With 4 heads, token 2 and head 1
      // give src 9, and a kd of 8 then copies elements 72 to 79. Two tokens with the same slot
      // reach the same row, so the later one stays.
      const int64_t row = paged_host::slot_row(s, h, num_heads, bs);
      const int64_t src = t * num_heads + h;
      std::memcpy(k_cache + row * kd, k + src * kd, size_t(kd) * sizeof(T));
      if (values) std::memcpy(v_cache + row * vd, v + src * vd, size_t(vd) * sizeof(T));
    }
  }
  return SUCCESS;
}

template <typename T, typename TID>
int ryx3_wrapper(Context* ctx, const T* k, const T* v, T* k_cache, T* v_cache, TID* slots,
                 int32_t num_tokens, int32_t num_heads, int32_t kd, int32_t vd, int32_t bs) {
  return fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_reshape_and_cache<T, TID>(k, v, k_cache, v_cache, slots,
                                                                num_tokens, num_heads, kd, vd, bs);
  });
}

}  // namespace

template <typename T, typename TID>
int reshape_and_cache(Context* ctx, const T* k, const T* v, T* k_cache, T* v_cache,
                      TID* slot_mapping, int64_t num_tokens, int64_t num_blocks, int64_t num_heads,
                      int64_t k_head_size, int64_t v_head_size, int64_t block_size) {
  // Tested ahead of everything else because the ryx3 launch reads _ncluster through ctx.
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TID>("reshape_and_cache", k, v, k_cache, v_cache, slot_mapping, num_tokens,
                     num_blocks, num_heads, k_head_size, v_head_size, block_size, fw::l3_size);
  const int64_t k_len = fw::region_count({num_tokens, num_heads, k_head_size});
  const int64_t v_len = fw::region_count({num_tokens, num_heads, v_head_size});
  if (int s = call.in<T>("k", k, k_len, kRegionLine)) return s;
  if (v != nullptr)
    if (int s = call.in<T>("v", v, v_len, kRegionLine)) return s;
  if (int s = call.out<TID>("slot_mapping", slot_mapping, num_tokens, kRegionLine)) return s;
  // num_blocks serves only to size the cache regions and, on the host, to bound the slots; the
  // wrappers are not given it.
  const int64_t kc_len = fw::region_count({num_blocks, num_heads, block_size, k_head_size});
  if (int s = call.out<T>("k_cache", k_cache, kc_len, kRegionLine)) return s;
  if (v_cache != nullptr) {
    const int64_t vc_len = fw::region_count({num_blocks, num_heads, block_size, v_head_size});
    if (int s = call.out<T>("v_cache", v_cache, vc_len, kRegionLine)) return s;
  }
  // The kernel takes the sizes as 32-bit values and forms the row widths
  // from them.
  if (int s = paged_host::check_int32(call, kSizeLine,
                                      {num_tokens, num_heads, k_head_size, v_head_size, block_size,
                                       paged_host::sat_mul(num_heads, k_head_size),
                                       paged_host::sat_mul(num_heads, v_head_size)}))
    return s;
  if (int s = paged_host::check_block_size(call, kSizeLine, block_size)) return s;
  return call.dispatch(
      kUnimplementedLine,
      [&] {
        // Runs ahead of the first copy, so a refused mapping leaves both caches as they were.
        if (int s = paged_host::check_slots(call, kSlotLine, slot_mapping, num_tokens,
                                            num_blocks * block_size))
          return s;
        return cpu_wrapper<T, TID>(ctx, k, v, k_cache, v_cache, slot_mapping, int32_t(num_tokens),
                                   int32_t(num_heads), int32_t(k_head_size),
                                   int32_t(v_head_size), int32_t(block_size));
      },
      [&] {
        return ryx3_wrapper<T, TID>(ctx, k, v, k_cache, v_cache, slot_mapping,
                                    int32_t(num_tokens), int32_t(num_heads), int32_t(k_head_size),
                                    int32_t(v_head_size), int32_t(block_size));
      });
}

// The template bodies live in this source file, so callers can link only the type pairs
// instantiated below; a new element or slot type needs its own line.
#define INFER_OPS_RESHAPE_AND_CACHE(T, TID)                                                 \
  template INFER_OPS_EXPORT int reshape_and_cache<T, TID>(Context*, const T*, const T*, T*, \
                                                          T*, TID*, int64_t, int64_t,       \
                                                          int64_t, int64_t, int64_t, int64_t);
INFER_OPS_RESHAPE_AND_CACHE(float16, int)
INFER_OPS_RESHAPE_AND_CACHE(float, int)
INFER_OPS_RESHAPE_AND_CACHE(bfloat16, int)
INFER_OPS_RESHAPE_AND_CACHE(float16, long)
INFER_OPS_RESHAPE_AND_CACHE(float, long)
INFER_OPS_RESHAPE_AND_CACHE(bfloat16, long)

}  // namespace infer_ops
