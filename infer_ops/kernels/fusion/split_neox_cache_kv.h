// Device kernels of the fused split-rotate-store operators and their launch
// stubs. Each stub is exported for `long` sizes and, as a second name, with
// them written `long long`; the kernels themselves take int64_t.
//
// Index checks: every index read from device memory (a sequence length or
// offset, a block-table row, a block id) is tested against the bounds among
// the kernel's arguments. A token whose table row lies outside the table is
// skipped whole; a token whose cache position, block-table row or block id
// is out of bounds keeps its q_emb, k_emb and v_out rows and skips its cache
// rows. Either reports a device fault, which the stream's next wait returns.
// A block id's upper end is not among the arguments: the caller keeps to it.
#pragma once

#include <cstdint>

#include "framework/framework.h"

namespace ryx3 {

// Decoding: token b of qkv is the new token of sequence b < seq_count, at
// position seq_lens[b] - 1 (table row of slice 0, cache position of block-
// table row real_batch[b]). rope_code 0: GPT-J pairs, 2: NeoX halves, each
// with a table value per element. WITH_KV_OUT: k_emb and v_out are written
// too. The scale and zero-point arrays and heads_per_chunk change nothing.
#define RYX3_SPLIT_DECODER_PARAMS(I)                                                       \
  const T *qkv, const TR *rotary_pos_emb, const int *block_table, const int *real_batch,  \
      T *q_emb, T *k_emb, T *v_out, TC *k_cache, TC *v_cache, const TS *k_cache_scale_inv, \
      const TS *v_cache_scale_inv, const TS *k_cache_zp, const TS *v_cache_zp,             \
      const int *seq_lens, I seq_count, I max_len, I q_heads, I head_dim, I kv_heads,      \
      I table_batch, I block_table_rows, I block_size, I max_blocks_per_seq, I rope_code,  \
      I heads_per_chunk

template <class T, class TR, class TC, class TS, bool WITH_KV_OUT>
struct infer_qkv_split_neox_cache_kv_decoder {
  // Invocations past the last piece of a decoding step say so
  // (ryx::idle_from_here).
  static constexpr bool may_idle_early = true;
  static void run(RYX3_SPLIT_DECODER_PARAMS(int64_t));
};
template <class T, class TR, class TC, class TS, bool WITH_KV_OUT>
int __device_stub__infer_qkv_split_neox_cache_kv_decoder(RYX3_SPLIT_DECODER_PARAMS(long));
template <class T, class TR, class TC, class TS, bool WITH_KV_OUT>
int __device_stub__infer_qkv_split_neox_cache_kv_decoder(RYX3_SPLIT_DECODER_PARAMS(long long));

#undef RYX3_SPLIT_DECODER_PARAMS

// Prefill: sequence s < batch holds the tokens lod[s] .. lod[s+1] - 1 (lod
// null: max_len tokens each); its token i takes table row (table_batch == 1 ?
// 0 : s * max_len) + i and cache position i of block-table row
// real_batch[s]. rope_code 0: GPT-J pairs with a value per element, 1: with a
// value per pair, 2: NeoX halves. int8 caches take the codes against
// 1 / scale_inv[h]. Tokens before lod[0] have only their values copied. The
// short-sequence kernel shares tokens' heads among invocations when there
// are fewer tokens than invocations; the other deals out whole tokens.
#define RYX3_SPLIT_ENCODER_PARAMS(I)                                                            \
  const T *qkv, const TR *rotary_pos_emb, const int *block_table, T *q_emb, T *k_emb,          \
      T *v_out, TC *k_cache, TC *v_cache, const float *k_cache_scale_inv,                      \
      const float *v_cache_scale_inv, const int *lod, const int *real_batch, I batch,          \
      I max_len, I q_heads, I kv_heads, I head_dim, I table_batch, I block_table_rows,          \
      I block_size, I max_blocks_per_seq, int rope_code

template <class T, class TR, class TC>
struct qkv_split_neox_reshape_kv_encoder {
  static void run(RYX3_SPLIT_ENCODER_PARAMS(int64_t));
};
template <class T, class TR, class TC>
struct qkv_split_neox_reshape_kv_encoder_short_seq {
  // Invocations past the last piece say so (ryx::idle_from_here).
  static constexpr bool may_idle_early = true;
  static void run(RYX3_SPLIT_ENCODER_PARAMS(int64_t));
};
template <class T, class TR, class TC>
int __device_stub__qkv_split_neox_reshape_kv_encoder(RYX3_SPLIT_ENCODER_PARAMS(long));
template <class T, class TR, class TC>
int __device_stub__qkv_split_neox_reshape_kv_encoder(RYX3_SPLIT_ENCODER_PARAMS(long long));
template <class T, class TR, class TC>
int __device_stub__qkv_split_neox_reshape_kv_encoder_short_seq(RYX3_SPLIT_ENCODER_PARAMS(long));
template <class T, class TR, class TC>
int __device_stub__qkv_split_neox_reshape_kv_encoder_short_seq(
    RYX3_SPLIT_ENCODER_PARAMS(long long));

#undef RYX3_SPLIT_ENCODER_PARAMS

}  // namespace ryx3
