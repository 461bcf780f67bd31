// Device kernels of rotary_embedding_neox_mrope and their launch stubs.
//
// Every kernel rotates chunk_token_num tokens in place (pointers advanced to
// the chunk's first token, whose index in the batch is token_offset): the
// token m of the batch belongs to the first segment s with m <
// section_lod[s + 1], takes row positions[m - token_offset] of table block s
// and has the pairs (d, d + rot_dim / 2) of its heads rotated as the host
// computes them, each result rounded to T once. A token outside every segment
// or with an id outside [0, max_pos) is skipped and reported as a device
// fault. The four variants are the shapes the operator chooses them for; they
// share one body.
#pragma once

#include "framework/framework.h"

namespace ryx3 {

#define RYX3_MROPE_PARAMS(I)                                                                    \
  const I *positions, T *query, T *key, const T *cos_sin_cache, const int *section_lod,       \
      I rot_dim, I head_num, I kv_head_num, I head_size, I chunk_token_num, I max_pos,         \
      I sections, I token_offset, I token_num

#define RYX3_MROPE_KERNEL(NAME)                                                       \
  template <class T>                                                                  \
  struct NAME {                                                                       \
    static constexpr bool may_idle_early = true;                                      \
    static void run(RYX3_MROPE_PARAMS(long));                                         \
  };                                                                                  \
  template <class T>                                                                  \
  int __device_stub__##NAME(RYX3_MROPE_PARAMS(long));                                 \
  template <class T>                                                                  \
  int __device_stub__##NAME(RYX3_MROPE_PARAMS(long long));

RYX3_MROPE_KERNEL(infer_rotary_embedding_neox_mrope)
RYX3_MROPE_KERNEL(infer_rotary_embedding_neox_mrope_gqa)
RYX3_MROPE_KERNEL(infer_rotary_embedding_neox_mrope_small_case)
RYX3_MROPE_KERNEL(infer_rotary_embedding_neox_mrope_small_case_gqa)

#undef RYX3_MROPE_KERNEL
#undef RYX3_MROPE_PARAMS

}  // namespace ryx3
