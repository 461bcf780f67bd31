// The latent-attention cache write: one token's two parts are two block
// copies into its row; the tokens are dealt out over all invocations.
#include <cstring>
#include <type_traits>

#include "kernels/cache/latent_seq_cache.h"
#include "kernels/cache/row_out.h"
#include "kernels/cache/seq_rows.h"

namespace ryx3 {

template <class T, class TID, class TS>
void infer_concat_and_cache_mla<T, TID, TS>::run(const T* kv_c, const T* k_pe,
                                                 const TID* slot_mapping, T* kv_cache,
                                                 TS num_tokens, TS kv_lora_rank, TS pe_dim,
                                                 TS block_size) {
  if (num_tokens <= 0) return;
  if (kv_lora_rank < 0 || pe_dim < 0 || block_size < 1) {
    ryx_device_fault("infer_concat_and_cache_mla: sizes the kernel does not serve");
    return;
  }
  const int64_t r = kv_lora_rank, p = pe_dim, width = r + p;
  const int64_t rb = r * int64_t(sizeof(T)), pb = p * int64_t(sizeof(T));
  const bool stream = row_out::streams(int64_t(num_tokens) * (rb + pb));
  const ryx::Slice sl = ryx::worker_slice(num_tokens, 4);
  if (sl.begin >= sl.end) {
    ryx::idle_from_here();  // as are all later invocations (a decoding step's few tokens)
    return;
  }
  for (int64_t i = sl.begin; i < sl.end; ++i) {
    const int64_t slot = int64_t(slot_mapping[i]);
    if (slot < 0) continue;  // a token without a cache slot
    T* row = kv_cache + slot * width;  // block * block_size + offset is the slot itself
    row_out::put(row, kv_c + i * r, rb, stream);
    row_out::put(row + r, k_pe + i * p, pb, stream);
  }
  row_out::end(stream);
}

// 64-bit slot ids of either spelling run the kernel of `long` ids.
template <class T, class TID, class TS>
int __device_stub__infer_concat_and_cache_mla(const T* kv_c, const T* k_pe,
                                              const TID* slot_mapping, T* kv_cache,
                                              TS num_tokens, TS kv_lora_rank, TS pe_dim,
                                              TS block_size) {
  using Id = std::conditional_t<sizeof(TID) == 8, long, int>;
  return infer_ops::fw::kernel_stub<infer_concat_and_cache_mla<T, Id, long>>(
      kv_c, k_pe, reinterpret_cast<const Id*>(slot_mapping), kv_cache, long(num_tokens),
      long(kv_lora_rank), long(pe_dim), long(block_size));
}

// Eight 8-byte arguments at 0 .. 56.
static_assert(ryx::kernel::layout<ryx::kernel::params_of<
                  infer_concat_and_cache_mla<float, int, long>>>::offsets[7] == 56);

}  // namespace ryx3

#define RYX3_MLA_STUB(T, TID, TS)                                                      \
  template INFER_OPS_EXPORT int ryx3::__device_stub__infer_concat_and_cache_mla<T, TID, TS>( \
      const T*, const T*, const TID*, T*, TS, TS, TS, TS);
#define RYX3_MLA(T)                                         \
  RYX_KERNEL(1, ryx3::infer_concat_and_cache_mla<T, int, long>)  \
  RYX_KERNEL(1, ryx3::infer_concat_and_cache_mla<T, long, long>) \
  RYX3_MLA_STUB(T, int, long)                               \
  RYX3_MLA_STUB(T, int, long long)                          \
  RYX3_MLA_STUB(T, long, long)                              \
  RYX3_MLA_STUB(T, long long, long long)
RYX3_MLA(float)
RYX3_MLA(float16)
RYX3_MLA(bfloat16)
RYX3_MLA(signed char)
