/*
 * Stores the key and value rows of new tokens in a paged cache whose element type differs from the
 * source, converting each element on the way. The entry point checks source regions in T and cache
 * regions in TC, then the integer ranges and the block size, and dispatches to a host loop or a
 * ryx3 kernel launch. Both paths get the same arguments, with the sizes already narrowed to 32
 * bits. The slot given for a token decides where its heads land, and a negative slot skips the
 * token on the host.
 */
#include "framework/framework.h"
#include "infer_ops/paged_cache.h"
#include "kernels/cache/paged_cache.h"
#include "src/wrapper/cache/paged_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/reshape_and_cache_cast";
constexpr int kRegionLine = 88;
constexpr int kSizeLine = 94;
constexpr int kSlotLine = 100;
constexpr int kUnimplementedLine = 108;
constexpr int kLaunchLine = 66;

// Each element widened exactly, then narrowed by the float16 constructor
// (the process-wide float16 mode decides subnormal results).
template <typename T, typename TC, typename TID>
int cpu_wrapper(Context*, const T* k, const T* v, TC* k_cache, TC* v_cache, TID* slots,
                int32_t num_tokens, int32_t num_heads, int32_t kd, int32_t vd, int32_t bs) {
  // A call that lacks v or v_cache still converts the keys.
  const bool values = v != nullptr && v_cache != nullptr;
  for (int64_t t = 0; t < num_tokens; ++t) {
    const int64_t s = slots[t];
    if (s < 0) continue;  // a token left out
    for (int64_t h = 0; h < num_heads; ++h) {
      // row addresses the cache and src the source, both counted in head rows. With 2 heads, token
      // 3 and head 1 give src 7, so a kd of 4 reads elements 28 to 31.
      const int64_t row = paged_host::slot_row(s, h, num_heads, bs);
      const int64_t src = t * num_heads + h;
      // A byte copy would store other numbers: both formats have 16 bits, but 1.0 is 0x3F80 in
      // bfloat16 and 0x3C00 in float16. bfloat16 also reaches far beyond 65504, the largest finite
      // float16, so big inputs depend on how the constructor narrows them.
      for (int64_t d = 0; d < kd; ++d) k_cache[row * kd + d] = TC(float(k[src * kd + d]));
      if (values)
        for (int64_t d = 0; d < vd; ++d) v_cache[row * vd + d] = TC(float(v[src * vd + d]));
    }
  }
  return SUCCESS;
}

template <typename T, typename TC, typename TID>
int ryx3_wrapper(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache, TID* slots,
                 int32_t num_tokens, int32_t num_heads, int32_t kd, int32_t vd, int32_t bs) {
  return fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_reshape_and_cache_cast<T, TC, TID>(
        k, v, k_cache, v_cache, slots, num_tokens, num_heads, kd, vd, bs);
  });
}

}  // namespace

template <typename T, typename TC, typename TID>
int reshape_and_cache_cast(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                           TID* slot_mapping, int64_t num_tokens, int64_t num_blocks,
                           int64_t num_heads, int64_t k_head_size, int64_t v_head_size,
                           int64_t block_size) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T, TC, TID>("reshape_and_cache_cast", k, v, k_cache, v_cache, slot_mapping,
                         num_tokens, num_blocks, num_heads, k_head_size, v_head_size, block_size,
                         fw::l3_size);
  const int64_t k_len = fw::region_count({num_tokens, num_heads, k_head_size});
  const int64_t v_len = fw::region_count({num_tokens, num_heads, v_head_size});
  if (int s = call.in<T>("k", k, k_len, kRegionLine)) return s;
  if (v != nullptr)
    if (int s = call.in<T>("v", v, v_len, kRegionLine)) return s;
  if (int s = call.out<TID>("slot_mapping", slot_mapping, num_tokens, kRegionLine)) return s;
  const int64_t kc_len = fw::region_count({num_blocks, num_heads, block_size, k_head_size});
  // Sized in TC, the type written, whereas k and v above are sized in T.
  if (int s = call.out<TC>("k_cache", k_cache, kc_len, kRegionLine)) return s;
  if (v_cache != nullptr) {
    const int64_t vc_len = fw::region_count({num_blocks, num_heads, block_size, v_head_size});
    if (int s = call.out<TC>("v_cache", v_cache, vc_len, kRegionLine)) return s;
  }
  // The products are listed beside the sizes because each factor can fit 32 bits while the row
  // width does not: 70000 heads of 40000 elements make 2800000000, above 2147483647.
  if (int s = paged_host::check_int32(call, kSizeLine,
                                      {num_tokens, num_heads, k_head_size, v_head_size, block_size,
                                       paged_host::sat_mul(num_heads, k_head_size),
                                       paged_host::sat_mul(num_heads, v_head_size)}))
    return s;
  if (int s = paged_host::check_block_size(call, kSizeLine, block_size)) return s;
  return call.dispatch(
      kUnimplementedLine,
      [&] {
        // num_blocks * block_size is the number of slots in the cache, 10 blocks of 16 giving 160.
        // The check comes before any element is converted.
        if (int s = paged_host::check_slots(call, kSlotLine, slot_mapping, num_tokens,
                                            num_blocks * block_size))
          return s;
        return cpu_wrapper<T, TC, TID>(ctx, k, v, k_cache, v_cache, slot_mapping,
                                       int32_t(num_tokens), int32_t(num_heads),
                                       int32_t(k_head_size), int32_t(v_head_size),
                                       int32_t(block_size));
      },
      [&] {
        return ryx3_wrapper<T, TC, TID>(ctx, k, v, k_cache, v_cache, slot_mapping,
                                        int32_t(num_tokens), int32_t(num_heads),
                                        int32_t(k_head_size), int32_t(v_head_size),
                                        int32_t(block_size));
      });
}

// Fixes the conversion to bfloat16 in and float16 out, leaving just the slot type open; another
// pair of element types needs its own instantiation.
#define INFER_OPS_RESHAPE_AND_CACHE_CAST(TID)                                               \
  template INFER_OPS_EXPORT int reshape_and_cache_cast<bfloat16, float16, TID>(             \
      Context*, const bfloat16*, const bfloat16*, float16*, float16*, TID*, int64_t, int64_t, \
      int64_t, int64_t, int64_t, int64_t);
INFER_OPS_RESHAPE_AND_CACHE_CAST(int)
INFER_OPS_RESHAPE_AND_CACHE_CAST(long)

}  // namespace infer_ops
