// Device kernels of the latent-attention and per-sequence cache operators,
// and their launch stubs. Stubs whose arguments include 64-bit sizes answer
// to them written `long` and `long long`; both start the same kernel.
//
// Every kernel tests each index it reads from device memory (slots, block
// ids, offsets, offset arrays) against the bounds among its arguments:
// an entry outside them is skipped, nothing is written for it, and the
// launch reports a device fault, which the stream's next wait returns. A
// negative slot of infer_concat_and_cache_mla marks a token without a cache
// slot and is skipped without a fault. What no argument bounds stays the
// caller's contract: slots and block ids past the end of the latent caches,
// x_lod[batch] against the rows of the keys of store_kv_cache and
// store_cache_quant.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// kv_cache row slot_mapping[i] := kv_c row i, then k_pe row i.
template <class T, class TID, class TS>
struct infer_concat_and_cache_mla {
  static constexpr bool may_idle_early = true;
  static void run(const T* kv_c, const T* k_pe, const TID* slot_mapping, T* kv_cache,
                  TS num_tokens, TS kv_lora_rank, TS pe_dim, TS block_size);
};
template <class T, class TID, class TS>
int __device_stub__infer_concat_and_cache_mla(const T* kv_c, const T* k_pe,
                                              const TID* slot_mapping, T* kv_cache,
                                              TS num_tokens, TS kv_lora_rank, TS pe_dim,
                                              TS block_size);

// Output rows seq_lod[b] + t := the cache rows of sequence b by block table,
// from separate latent and rotary caches or from one combined cache.
// kChunk: the rows of one invocation's granule are kChunk / 256.
template <class T, class TID, int kChunk>
struct infer_gather_cache {
  static void run(const T* kv_c_cache, const T* k_pe_cache, T* kv_c, T* k_pe,
                  int64_t kv_lora_rank, int64_t pe_dim, const TID* seq_lod, int64_t batch,
                  const TID* block_table, int64_t block_size, int64_t max_blocks_per_seq);
};
template <class T, class TID, int kChunk>
struct infer_gather_cache_fused {
  static void run(const T* kv_cache, T* kv_c, T* k_pe, int64_t kv_lora_rank, int64_t pe_dim,
                  const TID* seq_lod, int64_t batch, const TID* block_table, int64_t block_size,
                  int64_t max_blocks_per_seq);
};

// Packed rows from a per-slot "BHLD" cache, int8 dequantised by k_scale_inv.
template <class TC, class T, class TID>
struct infer_load_kv_cache {
  // Invocations past a decoding step's rows tell the runtime so
  // (ryx::idle_from), as do those of the kernels below that set this.
  static constexpr bool may_idle_early = true;
  static void run(const TC* k_cache, T* k, const TID* slot_id, const TID* offset,
                  const TID* x_lod, const float* k_scale_inv, int64_t num_tokens, int64_t batch,
                  int64_t num_slots, int64_t max_seq_len, int64_t num_heads, int64_t head_dim);
};

// Packed keys and values quantised into per-sequence "BHLD" int8 caches.
template <class T>
struct store_cache_quant {
  static constexpr bool may_idle_early = true;
  static void run(const T* k, const T* v, signed char* k_cache, signed char* v_cache,
                  const float* k_scale, const float* v_scale, const int* x_lod,
                  const int* offset, int batch, int max_seq_len, int num_heads, int head_dim);
};
template <class T>
int __device_stub__store_cache_quant(const T* k, const T* v, signed char* k_cache,
                                     signed char* v_cache, const float* k_scale,
                                     const float* v_scale, const int* x_lod, const int* offset,
                                     int batch, int max_seq_len, int num_heads, int head_dim);

// Packed keys (and values when both value and v_cache are given) into
// per-slot "BHLD" caches, quantised where a scale is given.
template <class T, class TC>
struct store_kv_cache {
  static constexpr bool may_idle_early = true;
  static void run(const T* key, const T* value, TC* k_cache, TC* v_cache, const int* slot_id,
                  const int* offset, const int* x_lod, const float* key_scale,
                  const float* value_scale, int64_t batch, int64_t num_slots,
                  int64_t max_seq_len, int64_t num_heads, int64_t head_dim);
};

// New tokens appended to row i of a "BLHD" or per-sequence "BHLD" cache.
template <class T, class TID>
struct copycache_qtu_blhd {
  static constexpr bool may_idle_early = true;
  static void run(const T* x, T* y, const TID* x_lods, const TID* offset, int64_t batch,
                  int64_t max_seq_len, int64_t num_heads, int64_t head_dim, int64_t fixed_len);
};
template <class T, class TID>
struct copycache_qtu_bhld {
  static constexpr bool may_idle_early = true;
  static void run(const T* x, T* y, const TID* x_lods, const TID* offset, int64_t batch,
                  int64_t max_seq_len, int64_t num_heads, int64_t head_dim, int64_t fixed_len);
};

// The stubs of the kernels with 64-bit sizes, once with `long` and once
// with `long long` sizes.
#define RYX3_SEQ_CACHE_STUBS(I64)                                                               \
  template <class T, class TID, int kChunk>                                                     \
  int __device_stub__infer_gather_cache(const T* kv_c_cache, const T* k_pe_cache, T* kv_c,     \
                                        T* k_pe, I64 kv_lora_rank, I64 pe_dim,                 \
                                        const TID* seq_lod, I64 batch, const TID* block_table, \
                                        I64 block_size, I64 max_blocks_per_seq);               \
  template <class T, class TID, int kChunk>                                                     \
  int __device_stub__infer_gather_cache_fused(const T* kv_cache, T* kv_c, T* k_pe,             \
                                              I64 kv_lora_rank, I64 pe_dim, const TID* seq_lod, \
                                              I64 batch, const TID* block_table,               \
                                              I64 block_size, I64 max_blocks_per_seq);         \
  template <class TC, class T, class TID>                                                       \
  int __device_stub__infer_load_kv_cache(const TC* k_cache, T* k, const TID* slot_id,          \
                                         const TID* offset, const TID* x_lod,                  \
                                         const float* k_scale_inv, I64 num_tokens, I64 batch,  \
                                         I64 num_slots, I64 max_seq_len, I64 num_heads,        \
                                         I64 head_dim);                                        \
  template <class T, class TC>                                                                  \
  int __device_stub__store_kv_cache(const T* key, const T* value, TC* k_cache, TC* v_cache,    \
                                    const int* slot_id, const int* offset, const int* x_lod,   \
                                    const float* key_scale, const float* value_scale,          \
                                    I64 batch, I64 num_slots, I64 max_seq_len, I64 num_heads,  \
                                    I64 head_dim);                                             \
  template <class T, class TID>                                                                 \
  int __device_stub__copycache_qtu_blhd(const T* x, T* y, const TID* x_lods, const TID* offset, \
                                        I64 batch, I64 max_seq_len, I64 num_heads,             \
                                        I64 head_dim, I64 fixed_len);                          \
  template <class T, class TID>                                                                 \
  int __device_stub__copycache_qtu_bhld(const T* x, T* y, const TID* x_lods, const TID* offset, \
                                        I64 batch, I64 max_seq_len, I64 num_heads,             \
                                        I64 head_dim, I64 fixed_len);
RYX3_SEQ_CACHE_STUBS(long)
RYX3_SEQ_CACHE_STUBS(long long)
#undef RYX3_SEQ_CACHE_STUBS

}  // namespace ryx3
