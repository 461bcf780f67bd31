// Quantising store of packed keys and values into per-sequence "BHLD" int8
// caches.
#include <climits>

#include "framework/framework.h"
#include "infer_ops/seq_cache.h"
#include "kernels/cache/latent_seq_cache.h"
#include "src/wrapper/cache/seq_cache_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/store_cache_quant";

// Host path, which relies on check_batch having passed: offsets that never decrease let j move
// forward only, and every position lies inside its cache entry.
template <class T>
void cpu_wrapper(const T* k, const T* v, signed char* k_cache, signed char* v_cache,
                 const float* k_scale, const float* v_scale, const int* x_lod, const int* offset,
                 int64_t batch, int64_t max_seq_len, int64_t num_heads, int64_t head_dim) {
  int64_t j = 0;
  // Rows before x_lod[0] belong to no sequence.
  for (int64_t i = x_lod[0]; i < int64_t(x_lod[batch]); ++i) {
    while (i >= x_lod[j + 1]) ++j;  // the sequence that holds row i
    const int64_t pos = offset[j] + i - x_lod[j];
    for (int64_t h = 0; h < num_heads; ++h) {
      for (int64_t d = 0; d < head_dim; ++d) {
        const int64_t src = (i * num_heads + h) * head_dim + d;
        // The source is ordered row, head, channel; the cache is ordered sequence, head, position,
        // channel. With 3 heads of 64, max_seq_len 9, j = 2, h = 1, pos = 6 and d = 0, dst is ((2
        // * 3 + 1) * 9 + 6) * 64 = 4416.
        const int64_t dst = ((j * num_heads + h) * max_seq_len + pos) * head_dim + d;
        // The multiplier depends on head and channel only, so all rows of all sequences share it.
        k_cache[dst] = seq_cache::quantise(float(k[src]), k_scale[h * head_dim + d]);
        v_cache[dst] = seq_cache::quantise(float(v[src]), v_scale[h * head_dim + d]);
      }
    }
  }
}

template <class T>
int ryx2or3_wrapper(Context* ctx, const T* k, const T* v, signed char* k_cache,
                    signed char* v_cache, const float* k_scale, const float* v_scale,
                    const int* x_lod, const int* offset, int64_t batch, int64_t max_seq_len,
                    int64_t num_heads, int64_t head_dim) {
  // The caller sends RYX2 here together with RYX3, and this branch turns it into a logged
  // NOT_IMPLEMENT before anything is launched.
  if (ctx->_dev.type_ == RYX2) {
    _log_unimplement(ctx, kFile, 118);
    return NOT_IMPLEMENT;
  }
  // The kernel takes its sizes as 32-bit ints: nothing may be cut off.
  for (int64_t size : {max_seq_len, num_heads, head_dim})
    if (size > INT_MAX) return fw::compare_fail(ctx, kFile, 124, fw::text(size), "<=", "2147483647");
  // batch can be narrowed without a test here, as the caller has already refused 2048 and more.
  return fw::launch(ctx, kFile, 127, ctx->_ncluster, 64, [&] {
    return ryx3::__device_stub__store_cache_quant<T>(k, v, k_cache, v_cache, k_scale, v_scale,
                                                     x_lod, offset, int(batch), int(max_seq_len),
                                                     int(num_heads), int(head_dim));
  });
}

}  // namespace

template <typename T>
int store_cache_quant(Context* ctx, const T* k, const T* v, signed char* k_cache,
                      signed char* v_cache, const float* k_scale, const float* v_scale,
                      const int* x_lod, const int* offset, int64_t batch, int64_t max_seq_len,
                      int64_t num_heads, int64_t head_dim) {
  // Must come first, since the Call is built on ctx and the switch below reads the device type
  // through it.
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace<T>("store_cache_quant", k, v, k_cache, v_cache, k_scale, v_scale, x_lod, offset,
                batch, max_seq_len, num_heads, head_dim);
  if (batch >= 2048) return call.fail(150, fw::text(batch), "<", "2048");
  // The keys and values have no region (their row count is x_lod[batch]),
  // but they must be there.
  if (k == nullptr) return call.fail(153, __wrapper_tostring(k), "!=", "nullptr");
  if (v == nullptr) return call.fail(154, __wrapper_tostring(v), "!=", "nullptr");
  const int64_t cache = fw::region_count({batch, max_seq_len, num_heads, head_dim});
  const int64_t channels = fw::region_count({num_heads, head_dim});
  if (int s = call.out<signed char>("k_cache", k_cache, cache, 157)) return s;
  if (int s = call.out<signed char>("v_cache", v_cache, cache, 158)) return s;
  if (int s = call.in<float>("k_scale", k_scale, channels, 159)) return s;
  if (int s = call.in<float>("v_scale", v_scale, channels, 160)) return s;
  // One entry more than the batch, because sequence j ends where entry j + 1 begins.
  if (int s = call.in<int>("x_lod", x_lod, batch + 1, 161)) return s;
  if (int s = call.in<int>("offset", offset, batch, 162)) return s;
  switch (ctx->_dev.type_) {
    case CPU:
      // A null slot array makes sequence j use entry j, and -1 switches off the limit on the last
      // offset, as the caller gives no row count. The check reads x_lod and offset, so it follows
      // their region checks, and it precedes any write.
      if (int s = seq_cache::check_batch<int>(call, 166, x_lod, nullptr, offset, batch, -1, batch,
                                              max_seq_len))
        return s;
      cpu_wrapper(k, v, k_cache, v_cache, k_scale, v_scale, x_lod, offset, batch, max_seq_len,
                  num_heads, head_dim);
      return SUCCESS;
    case RYX2:
    case RYX3:
      return ryx2or3_wrapper(ctx, k, v, k_cache, v_cache, k_scale, v_scale, x_lod, offset, batch,
                             max_seq_len, num_heads, head_dim);
    default: return call.unimplemented(177);
  }
}

// The template is defined in this file alone, so another element type needs its own line below to
// be linkable.
#define INFER_OPS_STORE_QUANT(T)                                                               \
  template INFER_OPS_EXPORT int store_cache_quant<T>(Context*, const T*, const T*, signed char*, \
                                                     signed char*, const float*, const float*,  \
                                                     const int*, const int*, int64_t, int64_t,  \
                                                     int64_t, int64_t);
INFER_OPS_STORE_QUANT(float16)
INFER_OPS_STORE_QUANT(float)
INFER_OPS_STORE_QUANT(bfloat16)

}  // namespace infer_ops
