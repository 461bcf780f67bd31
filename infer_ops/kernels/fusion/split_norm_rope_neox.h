// Device kernels of split_norm_rope_neox and their launch stubs.
//
// Token t of qkv ([token_num][q_heads + 2 * kv_heads][head_dim]) has every
// query and key head RMS-normalised by the host row rule (eps 1e-6, one
// weight vector per kind, no bias), rounded to T, and its first rot_dim
// elements rotated in NeoX pairs (l, l + rot_dim / 2) with a table value of
// T per element at row (table_batch != 1 ? t * max_len : 0) + positions[t];
// the value heads are copied. A token whose position lies outside its slice
// (or whose slice lies outside the table) is skipped with a device fault.
// ROT_VARIANT changes nothing: every variant serves every rot_dim. Stubs with
// 64-bit positions are exported under a second name with them written
// `long long`. Invocations past the last one with work end at once and say so
// (ryx::idle_from_here).
#pragma once

#include "framework/framework.h"

namespace ryx3 {

#define RYX3_SNR_PARAMS(TP)                                                                  \
  const T *qkv, const T *rotary_pos_emb, const T *q_norm_weight, const T *k_norm_weight,    \
      const TP *positions, T *q_emb, T *k_emb, T *v_out, int token_num, int table_batch,     \
      int max_len, int q_heads, int kv_heads, int head_dim, int rot_dim

template <class T, class TID, int ROT_VARIANT>
struct infer_split_norm_rope_neox {
  static constexpr bool may_idle_early = true;
  static void run(RYX3_SNR_PARAMS(TID));
};
template <class T, class TID, int ROT_VARIANT>
struct infer_split_norm_rope_neox_large {
  static constexpr bool may_idle_early = true;
  static void run(RYX3_SNR_PARAMS(TID));
};
template <class T, class TID, int ROT_VARIANT>
int __device_stub__infer_split_norm_rope_neox(RYX3_SNR_PARAMS(TID));
template <class T, class TID, int ROT_VARIANT>
int __device_stub__infer_split_norm_rope_neox_large(RYX3_SNR_PARAMS(TID));
// The second name of the 64-bit stubs.
template <class T, class TID, int ROT_VARIANT>
int __device_stub__infer_split_norm_rope_neox(RYX3_SNR_PARAMS(long long));
template <class T, class TID, int ROT_VARIANT>
int __device_stub__infer_split_norm_rope_neox_large(RYX3_SNR_PARAMS(long long));

#undef RYX3_SNR_PARAMS

}  // namespace ryx3
