// The paged-cache load: the rows of a launch's tokens gathered into the dense
// token array, int8 entries dequantised by their channel's inverse scale.
#include <cstring>
#include <type_traits>

#include "kernels/cache/paged_cache.h"
#include "kernels/cache/paged_rows.h"
#include "kernels/cache/row_out.h"
#include "kernels/cache/seq_store_rows.h"

namespace ryx3 {
namespace {

// mode: float16 results flush below the normal range, or bfloat16 ties go
// away from zero, as the process-wide modes say. Rows are narrow_half or
// narrow_bf16 of c * inv on whole vectors where the machine has them (the
// per-sequence caches' dequantisation: the same rules).
void dequant_row(const int8_t* c, const float* inv, float16* y, int64_t n, bool mode,
                 bool stream, seq_rows::ScaleRange r) {
  seq_rows::dequant_half(reinterpret_cast<const signed char*>(c), inv, n, y, mode, stream, r);
}
void dequant_row(const int8_t* c, const float* inv, bfloat16* y, int64_t n, bool mode,
                 bool stream, seq_rows::ScaleRange r) {
  seq_rows::dequant_bf16(reinterpret_cast<const signed char*>(c), inv, n, y, mode, stream, r);
}

// Loads whose output is at least this large stream it (the last-level cache
// of the machines we measured holds 32 MiB).
constexpr int64_t kStreamLoadBytes = int64_t(32) << 20;

template <class T>
bool narrow_mode() {
  if constexpr (std::is_same_v<T, float16>) return !infer_ops::fp::fp16_keeps_subnormals();
  else return infer_ops::fp::bf16_ties_away();
}

}  // namespace

template <class TC, class T, class TID>
void infer_load_paged_kv_cache<TC, T, TID>::run(const TC* k_cache, T* k, const int32_t* slots,
                                                const float* k_scale_inv, int64_t num_tokens,
                                                int64_t num_heads, int64_t head_dim,
                                                int64_t num_blocks, int64_t bs) {
  if (bs < 1) return;
  const int64_t bound = num_blocks * bs;
  [[maybe_unused]] const bool mode = narrow_mode<T>();
  // An int8 load's output past the processor's last-level cache would
  // not be found there by the next operator: it goes past the caches, and
  // saves reading every line it fills. Smaller outputs stay in place.
  [[maybe_unused]] const bool stream =
      num_tokens * num_heads * head_dim * int64_t(sizeof(T)) >= kStreamLoadBytes;
  seq_rows::ScalesOnce scales(k_scale_inv, num_heads, head_dim);
  paged::for_my_runs(num_tokens, num_heads, [&](int64_t t, int64_t h0, int64_t h1) {
    const int64_t s = slots[t];
    if (s < 0) return;
    if (s >= bound) {
      ryx_device_fault("load_paged_kv_cache: slot beyond the cache");
      return;
    }
    const int64_t row0 = paged::slot_row(s, 0, num_heads, bs);
    // int8 rows lie wherever the slots put them, which no processor
    // prefetcher follows: each asks for the one kAhead rows on in this
    // invocation's order. (Nearer, its lines arrive late; much farther, as a
    // whole token's heads ahead at 32 heads, the requests outrun what the
    // core keeps in flight and are dropped.)
    constexpr int64_t kAhead = 16;
    int64_t ta = t + (h0 + kAhead) / num_heads, ha = (h0 + kAhead) % num_heads;
    auto row_ahead = [&](int64_t at) -> const TC* {
      const int64_t sa = at < num_tokens ? int64_t(slots[at]) : -1;
      if (sa < 0 || sa >= bound) return nullptr;
      return k_cache + paged::slot_row(sa, 0, num_heads, bs) * head_dim;
    };
    [[maybe_unused]] const TC* ahead = std::is_same_v<TC, int8_t> ? row_ahead(ta) : nullptr;
    for (int64_t h = h0; h < h1; ++h) {
      if constexpr (std::is_same_v<TC, int8_t>) {
        if (ahead != nullptr) {
          const char* p = reinterpret_cast<const char*>(ahead + ha * bs * head_dim);
          for (int64_t b = 0; b < head_dim; b += 64) __builtin_prefetch(p + b);
        }
        if (++ha == num_heads) {
          ha = 0;
          ahead = row_ahead(++ta);
        }
      }
      const int64_t src = (row0 + h * bs) * head_dim;
      T* dst = k + (t * num_heads + h) * head_dim;
      if constexpr (std::is_same_v<TC, int8_t>)
        dequant_row(k_cache + src, k_scale_inv + h * head_dim, dst, head_dim, mode, stream,
                    scales.get());
      else
        std::memcpy(dst, k_cache + src, size_t(head_dim) * sizeof(T));
    }
  });
  if constexpr (std::is_same_v<TC, int8_t>) row_out::end(stream);
}

#define INFER_LPKC_STUB(I)                                                                    \
  template <class TC, class T, class TID>                                                     \
  int __device_stub__infer_load_paged_kv_cache(const TC* k_cache, T* k, const int32_t* slots, \
                                               const float* inv, I n, I h, I d, I nb, I bs) { \
    return infer_ops::fw::kernel_stub<infer_load_paged_kv_cache<TC, T, TID>>(                 \
        k_cache, k, slots, inv, n, h, d, nb, bs);                                             \
  }
INFER_LPKC_STUB(long)
INFER_LPKC_STUB(long long)
#undef INFER_LPKC_STUB

}  // namespace ryx3

#define INFER_LPKC_INSTANCE(TC, T)                                                            \
  RYX_KERNEL(0, ryx3::infer_load_paged_kv_cache<TC, T, int>)                                  \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_load_paged_kv_cache<TC, T, int>(   \
      const TC*, T*, const int32_t*, const float*, long, long, long, long, long);             \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_load_paged_kv_cache<TC, T, int>(   \
      const TC*, T*, const int32_t*, const float*, long long, long long, long long, long long, \
      long long);
INFER_LPKC_INSTANCE(float16, float16)
INFER_LPKC_INSTANCE(bfloat16, bfloat16)
INFER_LPKC_INSTANCE(signed char, float16)
INFER_LPKC_INSTANCE(signed char, bfloat16)
#undef INFER_LPKC_INSTANCE
