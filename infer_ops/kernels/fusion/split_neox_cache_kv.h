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
  static void run(RYX3_SPLIT_DECODER_PARAMS(int64_t));
};
template <class T, class TR, class TC, class TS, bool WITH_KV_OUT>
int __device_stub__infer_qkv_split_neox_cache_kv_decoder(RYX3_SPLIT_DECODER_PARAMS(long));
template <class T, class TR, class TC, class TS, bool WITH_KV_OUT>
int __device_stub__infer_qkv_split_neox_cache_kv_decoder(RYX3_SPLIT_DECODER_PARAMS(long long));

#undef RYX3_SPLIT_DECODER_PARAMS

}  // namespace ryx3
