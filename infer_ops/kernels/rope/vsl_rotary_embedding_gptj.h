// Device kernels of vsl_rotary_embedding_gptj and their launch stubs.
//
// One launch covers a packed variable-length batch: sequence s holds the
// tokens lod[s] .. lod[s+1] - 1, and its token i takes row r = base(s) + i of
// the cos and the sin block of the table (base(s) = s * max_len unless
// table_batch is 1, plus pos_offset[s] when pos_offset is not null), one value
// per element, or per pair with half_head_dim. The interleaved pairs of every
// q and k head are rotated as the host computes them; with an odd head_dim the
// last element of each head is copied. Heads lie [token][head][dim] ("blhd")
// or, within a sequence, [head][token][dim] ("bhld"). A token outside every
// sequence or whose row leaves the table is skipped and reported as a device
// fault. flag changes nothing. The func, opt and fp16 variants are the shapes
// the operator chooses them for; they share one body.
#pragma once

#include "framework/framework.h"

namespace ryx3 {

#define RYX3_VSL_PARAMS(T)                                                                   \
  const T *q, const T *k, const TW *rotary_pos_emb, T *q_emb, T *k_emb, const int *lod,    \
      int batch, int max_len, int head_num, int head_dim, int table_batch,                 \
      const int *pos_offset, bool half_head_dim, int k_head_num

#define RYX3_VSL_KERNEL(NAME)                       \
  template <class T, class TW>                      \
  struct NAME {                                     \
    static constexpr bool may_idle_early = true;    \
    static void run(RYX3_VSL_PARAMS(T), bool flag); \
  };                                                \
  template <class T, class TW>                      \
  int __device_stub__##NAME(RYX3_VSL_PARAMS(T), bool flag);

// float16 data with heads of at most 512 elements; no flag.
#define RYX3_VSL_FP16_KERNEL(NAME)                  \
  template <class TW>                               \
  struct NAME {                                     \
    static constexpr bool may_idle_early = true;    \
    static void run(RYX3_VSL_PARAMS(float16));      \
  };                                                \
  template <class TW>                               \
  int __device_stub__##NAME(RYX3_VSL_PARAMS(float16));

RYX3_VSL_KERNEL(infer_vsl_rotary_embedding_func_blhd)
RYX3_VSL_KERNEL(infer_vsl_rotary_embedding_func_bhld)
RYX3_VSL_KERNEL(infer_vsl_rotary_embedding_opt_blhd)
RYX3_VSL_KERNEL(infer_vsl_rotary_embedding_opt_bhld)
RYX3_VSL_FP16_KERNEL(infer_vsl_rotary_embedding_opt_blhd_fp16)
RYX3_VSL_FP16_KERNEL(infer_vsl_rotary_embedding_opt_bhld_fp16)

#undef RYX3_VSL_FP16_KERNEL
#undef RYX3_VSL_KERNEL
#undef RYX3_VSL_PARAMS

}  // namespace ryx3
