/*
 * Quantises keys and values to int8 and scatters them into paged caches, where slot_mapping names
 * the slot of each token. The public entry traces the call, checks the regions and the block size,
 * and only then gives dispatch a host path and a device path. The host path works out every row
 * itself, while the device path picks one of two kernels by token count and launches it. In
 * quant_mode 0 each head has its own maximum; in quant_mode 2 one maximum, taken over twelve
 * entries, serves all heads.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "framework/framework.h"
#include "infer_ops/paged_cache.h"
#include "kernels/cache/paged_cache.h"
#include "src/wrapper/cache/paged_host.h"

namespace infer_ops {
namespace {

using namespace quarn::ryx::api;

constexpr const char* kFile = "infer_ops/src/wrapper/cache/reshape_and_cache_quant";
// These numbers go with kFile into the failure reports and the launch. They are fixed constants,
// so moving code in this file does not change what is reported.
constexpr int kRegionLine = 146;
constexpr int kBlockSizeLine = 155;
constexpr int kKeyHeadLine = 58;
constexpr int kValueHeadLine = 59;
constexpr int kUnimplementedLine = 171;
constexpr int kLaunchLine = 112;
// Above this many tokens the large kernel runs (255 * 256, not 65536).
constexpr int64_t kSmallTokens = 65280;
// Entries of max_k and max_v that quant_mode 2 reads.
constexpr int64_t kModeTwoEntries = 12;

// The largest |m[i]| over the twelve entries; NaN entries count only when
// all twelve are NaN.
float largest_of_twelve(const float* m) {
  // Starting from NaN makes the first entry that is a number win through isnan(best). For NaN, -3,
  // 2 the value of best goes NaN, 3, 3; a start of 0 would hide the case of twelve NaN entries.
  float best = NAN;
  for (int64_t i = 0; i < kModeTwoEntries; ++i) {
    const float a = std::fabs(m[i]);
    if (std::isnan(best) || a > best) best = a;
  }
  return best;
}

// Host path: one pass over tokens and heads, reading packed rows and writing each to the cache row
// that slot_row gives. Slots may come in any order, since no state passes from one token to the
// next.
template <typename T, typename TC, int quant_mode>
int cpu_wrapper(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                const int32_t* slots, int64_t num_tokens, int64_t num_heads, int64_t kd,
                int64_t vd, int64_t bs, const float* max_k, const float* max_v) {
  // Both widths are tested before the loops, so a refused call has written nothing.
  if (kd < 12) return fw::compare_fail(ctx, kFile, kKeyHeadLine, fw::text(long(kd)), ">=", "12");
  if (vd < 12) return fw::compare_fail(ctx, kFile, kValueHeadLine, fw::text(long(vd)), ">=", "12");
  // The twelve entries are read in mode 2 only; in mode 0 the arrays are checked for num_heads
  // entries, which may be fewer.
  const float sk = quant_mode == 2 ? largest_of_twelve(max_k) : 0.0f;
  const float sv = quant_mode == 2 ? largest_of_twelve(max_v) : 0.0f;
  for (int64_t t = 0; t < num_tokens; ++t) {
    const int64_t s = slots[t];
    if (s < 0) continue;  // a token left out
    for (int64_t h = 0; h < num_heads; ++h) {
      const int64_t row = paged_host::slot_row(s, h, num_heads, bs);
      // Source rows are counted in heads: with 8 heads, token 2 and head 3 give row 19. The same
      // row index serves keys and values, scaled by kd or vd.
      const int64_t src = t * num_heads + h;
      const float ks = quant_mode == 2 ? sk : max_k[h];
      const float vs = quant_mode == 2 ? sv : max_v[h];
      for (int64_t d = 0; d < kd; ++d)
        k_cache[row * kd + d] = quant_fp32<TC>(float(k[src * kd + d]), ks, false);
      for (int64_t d = 0; d < vd; ++d)
        v_cache[row * vd + d] = quant_fp32<TC>(float(v[src * vd + d]), vs, false);
    }
  }
  return SUCCESS;
}

template <typename T, typename TC, int quant_mode>
int ryx2or3_wrapper(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                    int32_t* slots, int64_t num_tokens, int64_t num_heads, int64_t kd, int64_t vd,
                    int64_t bs, float* max_k, float* max_v) {
  using Stub = int (*)(const T*, const T*, TC*, TC*, int32_t*, long, long, long, long, long,
                       float*, float*);
  // Both kernels share one signature, so a single pointer can hold either. 65280 tokens still take
  // the small kernel and 65281 take the large one.
  Stub stub = ryx3::__device_stub__infer_reshape_and_cache_quant_small<T, TC, quant_mode>;
  if (num_tokens > kSmallTokens)
    stub = ryx3::__device_stub__infer_reshape_and_cache_quant<T, TC, quant_mode>;
  return fw::launch(ctx, kFile, kLaunchLine, ctx->_ncluster, 64, [&] {
    return stub(k, v, k_cache, v_cache, slots, num_tokens, num_heads, kd, vd, bs, max_k, max_v);
  });
}

}  // namespace

template <typename T, typename TC, int quant_mode>
int reshape_and_cache_quant(Context* ctx, const T* k, const T* v, TC* k_cache, TC* v_cache,
                            int32_t* slot_mapping, float* max_k, float* max_v, int64_t num_tokens,
                            int64_t num_heads, int64_t k_head_size, int64_t v_head_size,
                            int64_t block_size) {
  static_assert(std::is_same_v<TC, int8_t> && (quant_mode == 0 || quant_mode == 2));
  // This must precede the Call and the read of ctx->_max_ptr_size, which both use ctx.
  if (ctx == nullptr) return INVALID_PARAM;
  fw::Call call(ctx, kFile);
  call.trace_as("reshape_and_cache_quant",
                {fw::type_name<T>(), "int8_t", std::to_string(quant_mode)}, k, v, k_cache,
                v_cache, slot_mapping, num_tokens, num_heads, k_head_size, v_head_size,
                block_size, max_k, max_v, fw::l3_size);
  const int64_t k_len = fw::region_count({num_tokens, num_heads, k_head_size});
  const int64_t v_len = fw::region_count({num_tokens, num_heads, v_head_size});
  // Mode 2 reads twelve entries whatever the context's maxima size is.
  const int64_t max_len = quant_mode == 0
                              ? int64_t(int32_t(num_heads))
                              : std::max<int64_t>(ctx->_max_ptr_size, kModeTwoEntries);
  // Each check returns its non-zero status at once, so the first failure decides the result and
  // dispatch is not reached.
  if (int s = call.in<T>("k", k, k_len, kRegionLine)) return s;
  if (int s = call.in<T>("v", v, v_len, kRegionLine)) return s;
  if (int s = call.out<TC>("k_cache", k_cache, k_len, kRegionLine)) return s;
  if (int s = call.out<TC>("v_cache", v_cache, v_len, kRegionLine)) return s;
  if (int s = call.out<float>("max_k", max_k, max_len, kRegionLine)) return s;
  if (int s = call.out<float>("max_v", max_v, max_len, kRegionLine)) return s;
  if (int s = call.out<int32_t>("slot_mapping", slot_mapping, num_tokens, kRegionLine)) return s;
  if (int s = paged_host::check_block_size(call, kBlockSizeLine, block_size)) return s;
  return call.dispatch(
      kUnimplementedLine,
      [&] {
        return cpu_wrapper<T, TC, quant_mode>(ctx, k, v, k_cache, v_cache, slot_mapping,
                                              num_tokens, num_heads, k_head_size, v_head_size,
                                              block_size, max_k, max_v);
      },
      [&] {
        return ryx2or3_wrapper<T, TC, quant_mode>(ctx, k, v, k_cache, v_cache, slot_mapping,
                                                  num_tokens, num_heads, k_head_size,
                                                  v_head_size, block_size, max_k, max_v);
      });
}

#define INFER_OPS_RESHAPE_AND_CACHE_QUANT(T, MODE)                                       \
  template INFER_OPS_EXPORT int reshape_and_cache_quant<T, int8_t, MODE>(                \
      Context*, const T*, const T*, int8_t*, int8_t*, int32_t*, float*, float*, int64_t, \
      int64_t, int64_t, int64_t, int64_t);
// The template body lives in this file, so a further element type or mode needs its own line here
// to be linkable from elsewhere.
INFER_OPS_RESHAPE_AND_CACHE_QUANT(float16, 0)
INFER_OPS_RESHAPE_AND_CACHE_QUANT(float16, 2)
INFER_OPS_RESHAPE_AND_CACHE_QUANT(bfloat16, 0)
INFER_OPS_RESHAPE_AND_CACHE_QUANT(bfloat16, 2)
INFER_OPS_RESHAPE_AND_CACHE_QUANT(float, 0)
INFER_OPS_RESHAPE_AND_CACHE_QUANT(float, 2)

}  // namespace infer_ops
