// Store of packed keys and values into per-slot "BHLD" caches.
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/seq_cache.h"
#include "kernels/cache/latent_seq_cache.h"
#include "src/wrapper/cache/seq_cache_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/store_kv_cache";

// One element into the cache type: with a multiplier its int8 code (as that
// integer in a 16-bit cache); without one the bits themselves, or the
// truncated integer's low byte in an int8 cache.
template <class T, class TC>
TC store_one(T x, const float* scale, int64_t at) {
  // A multiplier takes both cache types through the same int8 code, so where an int8 cache holds
  // 37 a 16-bit cache holds 37.0. The index `at` is read in this branch alone; with a null scale
  // it has no effect.
  if (scale != nullptr) {
    const signed char q = seq_cache::quantise(float(x), scale[at]);
    if constexpr (std::is_same_v<TC, signed char>) return q;
    else return TC(float(q));
  }
  if constexpr (std::is_same_v<TC, T>) return x;
  else return seq_cache::truncate_int8(float(x));
}

// Rows arrive as [row][head][dim] and land in [slot][head][position][dim], so neighbouring heads
// of one token end up max_seq_len * head_dim elements apart. No index is tested here: x_lod,
// slot_id and offset must have passed check_batch first.
template <class T, class TC>
void cpu_wrapper(const T* key, const T* value, TC* k_cache, TC* v_cache, const int* slot_id,
                 const int* offset, const int* x_lod, const float* key_scale,
                 const float* value_scale, int64_t batch, int64_t max_seq_len, int64_t num_heads,
                 int64_t head_dim) {
  // One null pointer of the pair is enough to drop the value side. store_kv_cache uses the same
  // test to decide what it checks; the two must stay alike, or an unchecked array would be used
  // here.
  const bool values = value != nullptr && v_cache != nullptr;
  // j moves forward and is never reset, which relies on x_lod not decreasing. The inner while,
  // rather than an if, steps over empty sequences: with x_lod {0, 3, 3, 5}, row 3 takes j from 0
  // to 2. j stays below batch because i stays below x_lod[batch].
  int64_t j = 0;
  // Rows before x_lod[0] belong to no sequence.
  for (int64_t i = x_lod[0]; i < int64_t(x_lod[batch]); ++i) {
    while (i >= x_lod[j + 1]) ++j;  // the sequence that holds row i
    // The row's place inside its sequence is added to that sequence's offset: with x_lod[j] = 3
    // and offset[j] = 10, row 5 goes to position 12 of the slot.
    const int64_t s = slot_id[j], p = offset[j] + i - x_lod[j];
    for (int64_t h = 0; h < num_heads; ++h) {
      for (int64_t d = 0; d < head_dim; ++d) {
        // With 2 heads, max_seq_len 8 and head_dim 64, position 3 of head 1 in slot 1 starts at
        // ((1 * 2 + 1) * 8 + 3) * 64 = 1728.
        const int64_t e = ((s * num_heads + h) * max_seq_len + p) * head_dim + d;
        const int64_t src = (i * num_heads + h) * head_dim + d;
        // Multipliers are per head and channel, independent of row and slot.
        const int64_t c = h * head_dim + d;
        k_cache[e] = store_one<T, TC>(key[src], key_scale, c);
        if (values) v_cache[e] = store_one<T, TC>(value[src], value_scale, c);
      }
    }
  }
}

template <class T, class TC>
int ryx2or3_wrapper(Context* ctx, const T* key, const T* value, TC* k_cache, TC* v_cache,
                    const int* slot_id, const int* offset, const int* x_lod,
                    const float* key_scale, const float* value_scale, int64_t batch,
                    int64_t num_slots, int64_t max_seq_len, int64_t num_heads,
                    int64_t head_dim) {
  if (ctx->_dev.type_ == RYX2) {
    _log_unimplement(ctx, kFile, 211);
    return NOT_IMPLEMENT;
  }
  // The kernel is given x_lod but not token_num, so the rows to read follow from x_lod alone, as
  // on the host.
  return fw::launch(ctx, kFile, 219, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__store_kv_cache<T, TC>(key, value, k_cache, v_cache, slot_id,
                                                      offset, x_lod, key_scale, value_scale,
                                                      batch, num_slots, max_seq_len, num_heads,
                                                      head_dim);
  });
}

}  // namespace

template <typename T, typename TC>
int store_kv_cache(Context* ctx, const T* key, const T* value, TC* k_cache, TC* v_cache,
                   const int* slot_id, const int* offset, const int* x_lod, const float* key_scale,
                   const float* value_scale, int64_t batch, int64_t token_num, int64_t num_slots,
                   int64_t max_seq_len, int64_t num_heads, int64_t head_dim) {
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  // A head_dim of 128 goes on; 96 leaves 32 and is refused before the call is traced.
  if (head_dim % 64 != 0) return call.fail(241, "0", "==", "1");
  call.trace<T, TC>("store_kv_cache", key, value, k_cache, v_cache, slot_id, offset, x_lod,
                    key_scale, value_scale, batch, token_num, num_slots, max_seq_len, num_heads,
                    head_dim);
  const int64_t rows = fw::region_count({token_num, num_heads, head_dim});
  const int64_t cache = fw::region_count({num_heads, head_dim, num_slots, max_seq_len});
  const int64_t channels = fw::region_count({num_heads, head_dim});
  if (int s = call.in<T>("key", key, rows, 250)) return s;
  if (int s = call.out<TC>("k_cache", k_cache, cache, 251)) return s;
  // One entry more than there are sequences, since x_lod[batch] is read as the end of the last
  // one.
  if (int s = call.in<int>("x_lod", x_lod, batch + 1, 252)) return s;
  if (int s = call.in<int>("slot_id", slot_id, batch, 253)) return s;
  if (int s = call.in<int>("offset", offset, batch, 254)) return s;
  const bool values = value != nullptr && v_cache != nullptr;
  if (values) {
    call.add(value);
    call.add(v_cache);
    if (int s = call.in<T>("value", value, rows, 258)) return s;
    if (int s = call.out<TC>("v_cache", v_cache, cache, 259)) return s;
  }
  // Each multiplier array is read on its own, so each is checked on its own.
  if (key_scale != nullptr)
    if (int s = call.in<float>("key_scale", key_scale, channels, 262)) return s;
  // Without values the host loop never reads value_scale, so it is left unchecked then.
  if (values && value_scale != nullptr)
    if (int s = call.in<float>("value_scale", value_scale, channels, 263)) return s;
  switch (ctx->_dev.type_) {
    case CPU:
      // This check comes before cpu_wrapper because the loop there indexes straight from these
      // lists. It sits in the CPU case; on the device path the lists go to the kernel without it.
      if (int s = seq_cache::check_batch<int>(call, 267, x_lod, slot_id, offset, batch, token_num,
                                              num_slots, max_seq_len))
        return s;
      cpu_wrapper(key, value, k_cache, v_cache, slot_id, offset, x_lod, key_scale, value_scale,
                  batch, max_seq_len, num_heads, head_dim);
      return SUCCESS;
    case RYX2:
    case RYX3:
      return ryx2or3_wrapper(ctx, key, value, k_cache, v_cache, slot_id, offset, x_lod,
                             key_scale, value_scale, batch, num_slots, max_seq_len, num_heads,
                             head_dim);
    default: return call.unimplemented(280);
  }
}

// The template's body is in this .cpp, so callers can link just the pairs instantiated here.
// Without a multiplier store_one knows two cases, equal types or an int8 cache, and the pairs keep
// to them.
#define INFER_OPS_STORE_KV(T, TC)                                                           \
  template INFER_OPS_EXPORT int store_kv_cache<T, TC>(                                     \
      Context*, const T*, const T*, TC*, TC*, const int*, const int*, const int*,          \
      const float*, const float*, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);
INFER_OPS_STORE_KV(float16, float16)
INFER_OPS_STORE_KV(bfloat16, bfloat16)
INFER_OPS_STORE_KV(float16, signed char)
INFER_OPS_STORE_KV(bfloat16, signed char)

}  // namespace infer_ops
