// Loads of packed rows from a per-slot "BHLD" cache.
#include "kernels/cache/latent_seq_cache.h"
#include "kernels/cache/row_out.h"
#include "kernels/cache/seq_store_rows.h"

namespace ryx3 {

template <class TC, class T, class TID>
void infer_load_kv_cache<TC, T, TID>::run(const TC* k_cache, T* k, const TID* slot_id,
                                          const TID* offset, const TID* x_lod,
                                          const float* k_scale_inv, int64_t num_tokens,
                                          int64_t batch, int64_t num_slots, int64_t max_seq_len,
                                          int64_t num_heads, int64_t head_dim) {
  if (batch <= 0) return;
  constexpr bool kInt8 = !std::is_same_v<TC, T>;
  // The output has num_tokens rows: the offsets must stay inside them.
  if (slot_id == nullptr || x_lod == nullptr || (kInt8 && k_scale_inv == nullptr) ||
      int64_t(x_lod[batch]) > num_tokens) {
    ryx_device_fault("infer_load_kv_cache: offsets past the output or no scales");
    return;
  }
  const seq_rows::Narrow m = seq_rows::Narrow::process();
  const int64_t hd = head_dim, stride = num_heads * head_dim;
  // int8 rows of a small load are dequantised into the packed array token by
  // token, all heads in turn, so that it is written straight through: head
  // by head, each row went to a line of its own, a head's row apart from the
  // last, and the stores waited on reading those lines. A large load streams
  // its rows past the caches, which reads no line it fills, and goes head
  // by head: each head's run of positions is then read from the cache in
  // one piece (token by token, the cache is read in one stream per head,
  // more than the processor follows). 16-bit rows are copies, whose runs
  // along the cache cost less than either; a large 16-bit load streams its
  // rows too: each 256-byte row lands on lines a packed row apart, which
  // plain stores first read, and on one core that read made the load half
  // a copy's rate where streamed rows ran at twice it.
  const bool stream = row_out::streams(num_tokens * num_heads * head_dim * int64_t(sizeof(T)));
  seq_rows::ScalesOnce scales(k_scale_inv, num_heads, head_dim);
  auto rows = [&](int64_t packed, int64_t cached, int64_t h, int64_t n) {
    if constexpr (kInt8) {
      const float* s = k_scale_inv + h * hd;
      // Token by token, each row asks for the one kAhead positions on in
      // its head's stream. (A prefetch past the cache's end is dropped,
      // never a fault.)
      constexpr int64_t kAhead = 8;
      const char* next = reinterpret_cast<const char*>(k_cache + cached + kAhead * hd);
      if (!stream)
        for (int64_t b = 0; b < hd; b += 64) __builtin_prefetch(next + b);
      // A head's positions in one call: consecutive cache rows, packed rows
      // a token apart, the same scales.
      scales.over(n, [&](int64_t j, int64_t count, seq_rows::ScaleRange range) {
        seq_rows::dequant_rows(seq_rows::RowSteps{count, hd, 0, stride}, k_cache + cached + j * hd,
                               k + packed + j * stride, s, hd, m, stream, range);
      });
    } else {
      for (int64_t j = 0; j < n; ++j)
        row_out::put(k + packed + j * stride, k_cache + cached + j * hd, hd * int64_t(sizeof(T)),
                     stream);
    }
  };
  const bool ok =
      kInt8 && !stream
          ? seq_rows::for_each_cache_run<true>(x_lod, slot_id, offset, batch, num_slots,
                                               max_seq_len, num_heads, head_dim, rows)
          : seq_rows::for_each_cache_run<false>(x_lod, slot_id, offset, batch, num_slots,
                                                max_seq_len, num_heads, head_dim, rows);
  row_out::end(stream);
  if (!ok) ryx_device_fault("infer_load_kv_cache: a sequence outside its slot or the slots");
}

#define RYX3_LOAD_STUBS(I64)                                                                  \
  template <class TC, class T, class TID>                                                     \
  int __device_stub__infer_load_kv_cache(const TC* k_cache, T* k, const TID* slot_id,        \
                                         const TID* offset, const TID* x_lod,                \
                                         const float* k_scale_inv, I64 num_tokens, I64 batch, \
                                         I64 num_slots, I64 max_seq_len, I64 num_heads,      \
                                         I64 head_dim) {                                     \
    return infer_ops::fw::kernel_stub<infer_load_kv_cache<TC, T, TID>>(                       \
        k_cache, k, slot_id, offset, x_lod, k_scale_inv, num_tokens, batch, num_slots,        \
        max_seq_len, num_heads, head_dim);                                                    \
  }
RYX3_LOAD_STUBS(long)
RYX3_LOAD_STUBS(long long)
#undef RYX3_LOAD_STUBS

// Six pointers at 0 .. 40, six sizes at 48 .. 88.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<
                  infer_load_kv_cache<float16, float16, int>>>::offsets[11] == 88);

}  // namespace ryx3

#define RYX3_LOAD(TC, T)                                                                        \
  RYX_KERNEL(0, ryx3::infer_load_kv_cache<TC, T, int>)                                          \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_load_kv_cache<TC, T, int>(           \
      const TC*, T*, const int*, const int*, const int*, const float*, long, long, long, long,  \
      long, long);                                                                              \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_load_kv_cache<TC, T, int>(           \
      const TC*, T*, const int*, const int*, const int*, const float*, long long, long long,    \
      long long, long long, long long, long long);
RYX3_LOAD(float16, float16)
RYX3_LOAD(bfloat16, bfloat16)
RYX3_LOAD(signed char, float16)
RYX3_LOAD(signed char, bfloat16)
