// The paged-cache load: the rows of a launch's tokens gathered into the dense
// token array, int8 entries dequantised by their channel's inverse scale.
#include <algorithm>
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
template <class T>
void dequant_rows(seq_rows::RowSteps st, const int8_t* c, const float* inv, T* y, int64_t n,
                  bool mode, bool stream, seq_rows::ScaleRange r) {
  const auto* q = reinterpret_cast<const signed char*>(c);
  if constexpr (std::is_same_v<T, float16>)
    seq_rows::dequant_half_rows(st, q, inv, n, y, mode, stream, r);
  else
    seq_rows::dequant_bf16_rows(st, q, inv, n, y, mode, stream, r);
}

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
  // A large load streams its output past the caches, as the per-sequence
  // load does from the same size: that saves reading every line it fills
  // (on all cores, a 16 MiB int8 output written in place ran about a fifth
  // slower than streamed). Smaller outputs stay in place.
  const bool stream =
      row_out::streams(num_tokens * num_heads * head_dim * int64_t(sizeof(T)));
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
    if constexpr (std::is_same_v<TC, int8_t>) {
      // The token's heads a few at a time in one call each (cache rows a
      // block apart, each with its head's scales, into consecutive rows),
      // after asking for the rows kAhead on from each of them.
      constexpr int64_t kGroup = 8;
      for (int64_t g = h0; g < h1; g += kGroup) {
        const int64_t g1 = std::min(h1, g + kGroup);
        for (int64_t h = g; h < g1; ++h) {
          if (ahead != nullptr) {
            const char* p = reinterpret_cast<const char*>(ahead + ha * bs * head_dim);
            for (int64_t b = 0; b < head_dim; b += 64) __builtin_prefetch(p + b);
          }
          if (++ha == num_heads) {
            ha = 0;
            ahead = row_ahead(++ta);
          }
        }
        scales.over(g1 - g, [&](int64_t j, int64_t count, seq_rows::ScaleRange r) {
          const int64_t h = g + j;
          dequant_rows(seq_rows::RowSteps{count, bs * head_dim, head_dim, head_dim},
                       k_cache + (row0 + h * bs) * head_dim, k_scale_inv + h * head_dim,
                       k + (t * num_heads + h) * head_dim, head_dim, mode, stream, r);
        });
      }
    } else {
      for (int64_t h = h0; h < h1; ++h)
        row_out::put(k + (t * num_heads + h) * head_dim, k_cache + (row0 + h * bs) * head_dim,
                     head_dim * int64_t(sizeof(T)), stream);
    }
  });
  row_out::end(stream);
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
