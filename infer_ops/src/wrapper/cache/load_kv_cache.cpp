// Load of packed rows from a per-slot "BHLD" cache.
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/basic.h"
#include "infer_ops/seq_cache.h"
#include "kernels/cache/latent_seq_cache.h"
#include "src/wrapper/cache/seq_cache_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/load_kv_cache";

// Turns the cache order (slot, head, token) into the packed output order (token, head), one head
// row of head_dim elements at a time. It trusts the index arrays, so check_batch must have run
// before.
template <class TC, class T, class TID>
int cpu_wrapper(Context* ctx, const TC* k_cache, T* k, const TID* slot_id, const TID* offset,
                const TID* x_lod, const float* k_scale_inv, int64_t batch, int64_t max_seq_len,
                int64_t num_heads, int64_t head_dim) {
  for (int64_t j = 0; j < batch; ++j) {
    const int len = int(x_lod[j + 1] - x_lod[j]);
    // A sequence without tokens contributes nothing; its slot and offset are not used.
    if (num_heads <= 0 || len <= 0) continue;
    for (int64_t h = 0; h < num_heads; ++h) {
      for (int64_t t = 0; t < len; ++t) {
        // Slot 1, head 1, offset 3 and t = 2, with 2 heads, max_seq_len = 8 and head_dim = 4, give
        // ((2 + 1) * 8 + 3 + 2) * 4 = 116.
        const int64_t src =
            ((int64_t(slot_id[j]) * num_heads + h) * max_seq_len + offset[j] + t) * head_dim;
        // The target depends on the running total and not on the slot: with x_lod[j] = 5, t = 2,
        // head 1 of 2 and head_dim = 4 it is (7 * 2 + 1) * 4 = 60.
        const int64_t dst = ((x_lod[j] + t) * num_heads + h) * head_dim;
        // Equal types are copied as they are and k_scale_inv is not touched. Otherwise each entry
        // is widened to float, multiplied by its channel's scale and narrowed to T; the scale
        // depends on head and channel only, so all slots and tokens share it.
        if constexpr (std::is_same_v<TC, T>) {
          const int st = copy<T>(ctx, k_cache + src, k + dst, head_dim);
          if (st != 0) return fw::nested_failed(ctx, kFile, 412, st);
        } else {
          for (int64_t d = 0; d < head_dim; ++d)
            k[dst + d] = T(float(k_cache[src + d]) * k_scale_inv[h * head_dim + d]);
        }
      }
    }
  }
  return SUCCESS;
}

// The launch is reached on RYX3 only; RYX2 logs and returns NOT_IMPLEMENT.
template <class TC, class T, class TID>
int ryx2or3_wrapper(Context* ctx, const TC* k_cache, T* k, const TID* slot_id, const TID* offset,
                    const TID* x_lod, const float* k_scale_inv, int64_t token_num, int64_t batch,
                    int64_t num_slots, int64_t max_seq_len, int64_t num_heads,
                    int64_t head_dim) {
  if (ctx->_dev.type_ == RYX2) {
    _log_unimplement(ctx, kFile, 381);
    return NOT_IMPLEMENT;
  }
  return fw::launch(ctx, kFile, 389, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__infer_load_kv_cache<TC, T, TID>(
        k_cache, k, slot_id, offset, x_lod, k_scale_inv, token_num, batch, num_slots,
        max_seq_len, num_heads, head_dim);
  });
}

}  // namespace

// Checks the buffer regions for every device, then dispatches. The values inside x_lod, slot_id
// and offset are examined in the CPU case, where the host loop is about to index with them.
template <typename TC, typename T, typename TID>
int load_kv_cache(Context* ctx, const TC* k_cache, T* k, const TID* slot_id, const TID* offset,
                  const TID* x_lod, const float* k_scale_inv, int64_t token_num, int64_t batch,
                  int64_t num_slots, int64_t max_seq_len, int64_t num_heads, int64_t head_dim) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<TC, T, TID>("load_kv_cache", k_cache, k, slot_id, offset, x_lod, k_scale_inv,
                         token_num, batch, num_slots, max_seq_len, num_heads, head_dim);
  constexpr bool kInt8 = std::is_same_v<TC, signed char>;
  const int64_t cache = fw::region_count({num_slots, max_seq_len, num_heads, head_dim});
  if (int s = call.in<TC>("k_cache", k_cache, cache, 440)) return s;
  if (int s = call.out<T>("k", k, fw::region_count({token_num, num_heads, head_dim}), 441))
    return s;
  if (int s = call.in<TID>("slot_id", slot_id, batch, 442)) return s;
  if (int s = call.in<TID>("offset", offset, batch, 443)) return s;
  // One entry more than the batch, because the length of sequence j is x_lod[j + 1] - x_lod[j].
  if (int s = call.in<TID>("x_lod", x_lod, batch + 1, 444)) return s;
  // Scales are required for an int8 cache only; for the other types the pointer is not checked.
  if (kInt8)
    if (int s = call.in<float>("k_scale_inv", k_scale_inv,
                               fw::region_count({num_heads, head_dim}), 446))
      return s;
  switch (ctx->_dev.type_) {
    case CPU:
      if (int s = seq_cache::check_batch<TID>(call, 450, x_lod, slot_id, offset, batch,
                                              token_num, num_slots, max_seq_len))
        return s;
      return cpu_wrapper(ctx, k_cache, k, slot_id, offset, x_lod, k_scale_inv, batch,
                         max_seq_len, num_heads, head_dim);
    case RYX2:
    case RYX3:
      return ryx2or3_wrapper(ctx, k_cache, k, slot_id, offset, x_lod, k_scale_inv, token_num,
                             batch, num_slots, max_seq_len, num_heads, head_dim);
    default: return call.unimplemented(461);
  }
}

#define INFER_OPS_LOAD_KV(TC, T)                                                                \
  template INFER_OPS_EXPORT int load_kv_cache<TC, T, int>(                                     \
      Context*, const TC*, T*, const int*, const int*, const int*, const float*, int64_t,      \
      int64_t, int64_t, int64_t, int64_t, int64_t);
// A cache is loaded either in its own type or from int8 into one of the two half types. Another
// pair needs a line here to be linkable, since the template is defined in this .cpp.
INFER_OPS_LOAD_KV(float16, float16)
INFER_OPS_LOAD_KV(signed char, float16)
INFER_OPS_LOAD_KV(bfloat16, bfloat16)
INFER_OPS_LOAD_KV(signed char, bfloat16)

}  // namespace infer_ops
