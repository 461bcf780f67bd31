// Device kernels of vsl_rotary_embedding_neox and their launch stubs.
//
// One launch covers a packed variable-length batch in the token-major layout:
// sequence s holds the tokens lod[s] .. lod[s+1] - 1, and its token j takes
// row r0(s) + j of the cos and the sin block of the table
// ([2][table_batch][max_len][rot_dim]), r0(s) = (table_batch != 1 ? s *
// max_len : 0) + (pos_offset ? pos_offset[s] : 0). Every q head (and, with
// with_k, every k head) has its window of rot_dim elements (the first, or the
// last with tail) rotated in the pairs (l, l + rot_dim / 2) as the host
// computes them, with a table value per element of each half; the rest of the
// head, and the unpaired last element of an odd window, is copied bit for
// bit. Without with_k, k and k_emb are never touched. A sequence whose rows
// leave the table, or a token outside every sequence, is skipped and
// reported as a device fault. flag changes nothing.
#pragma once

#include "framework/framework.h"

namespace ryx3 {

#define RYX3_VSL_NEOX_PARAMS(T)                                                           \
  const T *q, const T *k, const TW *rotary_pos_emb, T *q_emb, T *k_emb, const int *lod, \
      int batch, int max_len, int q_heads, int head_dim, int rot_dim, int table_batch,  \
      const int *pos_offset, int k_heads

template <class T, class TW, bool tail, bool with_k>
struct infer_vsl_rotary_embedding_neox_blhd {
  // Invocations past the last piece say so (ryx::idle_from_here).
  static constexpr bool may_idle_early = true;
  static void run(RYX3_VSL_NEOX_PARAMS(T), bool flag);
};
template <class T, class TW, bool tail, bool with_k>
int __device_stub__infer_vsl_rotary_embedding_neox_blhd(RYX3_VSL_NEOX_PARAMS(T), bool flag);

// float16 data; no flag.
template <class TW, bool tail, bool with_k>
struct infer_vsl_rotary_embedding_neox_blhd_fp16 {
  // Invocations past the last piece say so (ryx::idle_from_here).
  static constexpr bool may_idle_early = true;
  static void run(RYX3_VSL_NEOX_PARAMS(float16));
};
template <class TW, bool tail, bool with_k>
int __device_stub__infer_vsl_rotary_embedding_neox_blhd_fp16(RYX3_VSL_NEOX_PARAMS(float16));

#undef RYX3_VSL_NEOX_PARAMS

}  // namespace ryx3
