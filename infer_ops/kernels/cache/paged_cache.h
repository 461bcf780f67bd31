// Device kernels of the paged key/value-cache operators and their launch
// stubs. Stubs whose arguments include 64-bit integers (or a 64-bit slot
// array) are exported under a second name with them written `long long`; the
// kernels themselves exist for `long` only.
//
// Index checks: a negative slot is a token left out and is skipped quietly.
// Any other index outside a bound the kernel was given (a slot beyond
// num_blocks * block_size, a block-table row beyond max_batch, a position
// beyond its row, a block id beyond the table) is skipped with a device
// fault. The slot-mapped writes of reshape_and_cache, reshape_and_cache_cast
// and reshape_and_cache_quant, and the block ids of reshape_cached_kv_v2_qtu,
// have no upper bound among their arguments: the caller keeps to it.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// --- slot-mapped writes -----------------------------------------------------

#define INFER_RAC_PARAMS(T, TC, TID)                                                  \
  const T *k, const T *v, TC *k_cache, TC *v_cache, TID *slot_mapping, int32_t num_tokens, \
      int32_t num_heads, int32_t k_head_size, int32_t v_head_size, int32_t block_size

template <class T, class TID>
struct infer_reshape_and_cache {
  // Invocations past a decoding step's rows tell the runtime so
  // (ryx::idle_from), as do those of the kernels below that set this.
  static constexpr bool may_idle_early = true;
  static void run(INFER_RAC_PARAMS(T, T, TID));
};
template <class T, class TC, class TID>
struct infer_reshape_and_cache_cast {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RAC_PARAMS(T, TC, TID));
};

// TID long long: the second name of the long stub.
template <class T, class TID>
int __device_stub__infer_reshape_and_cache(INFER_RAC_PARAMS(T, T, TID));
template <class T, class TC, class TID>
int __device_stub__infer_reshape_and_cache_cast(INFER_RAC_PARAMS(T, TC, TID));

#undef INFER_RAC_PARAMS

#define INFER_RACQ_PARAMS(I)                                                               \
  const T *k, const T *v, TC *k_cache, TC *v_cache, int32_t *slot_mapping, I num_tokens, \
      I num_heads, I k_head_size, I v_head_size, I block_size, float *max_k, float *max_v

template <class T, class TC, int quant_mode>
struct infer_reshape_and_cache_quant {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RACQ_PARAMS(int64_t));
};
template <class T, class TC, int quant_mode>
struct infer_reshape_and_cache_quant_small {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RACQ_PARAMS(int64_t));
};
template <class T, class TC, int quant_mode>
int __device_stub__infer_reshape_and_cache_quant(INFER_RACQ_PARAMS(long));
template <class T, class TC, int quant_mode>
int __device_stub__infer_reshape_and_cache_quant(INFER_RACQ_PARAMS(long long));
template <class T, class TC, int quant_mode>
int __device_stub__infer_reshape_and_cache_quant_small(INFER_RACQ_PARAMS(long));
template <class T, class TC, int quant_mode>
int __device_stub__infer_reshape_and_cache_quant_small(INFER_RACQ_PARAMS(long long));

#undef INFER_RACQ_PARAMS

// --- per-channel store and load ---------------------------------------------

#define INFER_SPKC_PARAMS(I)                                                              \
  const T *key, const T *value, TC *key_cache, TC *value_cache, const int32_t *slot_mapping, \
      const float *key_scale, const float *value_scale, I num_tokens, I num_heads, I head_dim, \
      I num_blocks, I block_size

template <class T, class TC>
struct store_paged_kv_cache {
  static constexpr bool may_idle_early = true;
  static void run(INFER_SPKC_PARAMS(int64_t));
};
template <class T, class TC>
int __device_stub__store_paged_kv_cache(INFER_SPKC_PARAMS(long));
template <class T, class TC>
int __device_stub__store_paged_kv_cache(INFER_SPKC_PARAMS(long long));

#undef INFER_SPKC_PARAMS

#define INFER_LPKC_PARAMS(I)                                                                 \
  const TC *k_cache, T *k, const int32_t *slot_mapping, const float *k_scale_inv, I num_tokens, \
      I num_heads, I head_dim, I num_blocks, I block_size

template <class TC, class T, class TID>
struct infer_load_paged_kv_cache {
  static constexpr bool may_idle_early = true;
  static void run(INFER_LPKC_PARAMS(int64_t));
};
template <class TC, class T, class TID>
int __device_stub__infer_load_paged_kv_cache(INFER_LPKC_PARAMS(long));
template <class TC, class T, class TID>
int __device_stub__infer_load_paged_kv_cache(INFER_LPKC_PARAMS(long long));

#undef INFER_LPKC_PARAMS

// --- block-table writes -----------------------------------------------------

// input_layout 0: "BHLD" input, 1: "BLHD" input.
#define INFER_RCKV_PARAMS(I)                                                                \
  const T *k, const T *v, TC *k_cache, TC *v_cache, const TID *block_table, int *kv_seq_lod, \
      int *start_tokens, int *real_batch, I batch, I num_heads, I head_dim, I max_batch,     \
      I block_size, I max_blocks_per_seq, const float *k_scale, const float *v_scale

template <class T, class TC, class TID, int input_layout, int variant>
struct reshape_cached_kv_v2_qtu {
  static constexpr bool may_idle_early = true;
  static void run(INFER_RCKV_PARAMS(int64_t));
};
template <class T, class TC, class TID, int input_layout, int variant>
int __device_stub__reshape_cached_kv_v2_qtu(INFER_RCKV_PARAMS(long));
template <class T, class TC, class TID, int input_layout, int variant>
int __device_stub__reshape_cached_kv_v2_qtu(INFER_RCKV_PARAMS(long long));

#undef INFER_RCKV_PARAMS

// lod: batch + 1 prefix sums, or null for sequences of max_seq_len tokens.
#define INFER_CQS_PARAMS(I)                                                                   \
  const T *k_cache, const T *v_cache, const float *k_scale, const float *v_scale,             \
      const int32_t *block_table, int8_t *k_cache_quanted, int8_t *v_cache_quanted,           \
      const int32_t *lod, I batch, I num_heads, I head_dim, I max_batch, I max_seq_len,       \
      I block_size, I max_blocks_per_seq

template <class T, class TID>
struct infer_cache_quant_static {
  static void run(INFER_CQS_PARAMS(int64_t));
};
template <class T, class TID>
int __device_stub__infer_cache_quant_static(INFER_CQS_PARAMS(long));
template <class T, class TID>
int __device_stub__infer_cache_quant_static(INFER_CQS_PARAMS(long long));

#undef INFER_CQS_PARAMS

// --- value-tile transposes --------------------------------------------------

#define INFER_TC_PARAMS(I)                                                                    \
  T *v_cache, const int *seq_lens, const int *real_batch, I batch, I max_seq_len, I num_heads, \
      I head_dim, I max_batch, I trans_block_size

template <class T, class TID>
struct infer_transpose_cache_decoder {
  static void run(INFER_TC_PARAMS(int64_t));
};
template <class T, class TID>
struct infer_transpose_cache_encoder {
  static void run(INFER_TC_PARAMS(int64_t));
};
template <class T, class TID>
int __device_stub__infer_transpose_cache_decoder(INFER_TC_PARAMS(long));
template <class T, class TID>
int __device_stub__infer_transpose_cache_decoder(INFER_TC_PARAMS(long long));
template <class T, class TID>
int __device_stub__infer_transpose_cache_encoder(INFER_TC_PARAMS(long));
template <class T, class TID>
int __device_stub__infer_transpose_cache_encoder(INFER_TC_PARAMS(long long));

#undef INFER_TC_PARAMS

}  // namespace ryx3

namespace ryx3::paged {

// The running maxima of reshape_cached_kv_v2_qtu's callers, produced after
// the write by two launches of internal kernels (not exported): the absolute
// maximum of every written (token, head) row on all cores, then the host
// path's comparisons in sequence order by one invocation.
template <class T, int input_layout>
struct lod_row_maxima {
  static constexpr bool may_idle_early = true;
  static void run(const T* k, const T* v, const int* kv_seq_lod, int64_t batch,
                  int64_t num_heads, int64_t head_dim, float* k_rows, float* v_rows);
};
struct lod_fold_maxima {
  static constexpr bool may_idle_early = true;
  static void run(const float* k_rows, const float* v_rows, const int* kv_seq_lod,
                  const int* start_tokens, const int* real_batch, int64_t batch,
                  int64_t num_heads, int64_t max_batch, int64_t max_ptr_size,
                  float* k_batch_maxptrs, float* v_batch_maxptrs, float* k_maxptrs,
                  float* v_maxptrs);
};

// qelm_copy_blocks' block copies that need no order among themselves, in
// one launch (an internal kernel, not exported): entry c of `list` is the
// source and destination of copy c, each `bytes` long. The bytes of all
// copies are dealt evenly over the invocations.
struct copy_blocks {
  static constexpr bool may_idle_early = true;
  static void run(const uint64_t* list, int64_t copies, int64_t bytes);
};

}  // namespace ryx3::paged
