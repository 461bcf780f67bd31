// Device kernels of rotary_embedding_neox and their launch stubs.
//
// Every kernel rotates the token_num tokens of one launch in place (pointers
// already advanced to its first token): token t takes row positions[t] of the
// table (rot_dim / 2 cos values, then rot_dim / 2 sin values) and its query
// and key heads are rotated in the pairs (i, i + rot_dim / 2) as the host
// computes them, each result rounded to T once. A token with a negative id is
// skipped and reported as a device fault. The four variants (and the flag B,
// rot_dim a multiple of 32) are the shapes the operator chooses them for; they
// share one body, in which a core takes whole tokens (or, with fewer tokens
// than cores, groups of one token's heads) and converts the row once for all
// of them.
#pragma once

#include "framework/framework.h"

namespace ryx3 {

#define RYX3_NEOX_PARAMS(TID)                                                                  \
  const TID *positions, T *query, T *key, const TW *cos_sin_cache, int rot_dim, int head_num, \
      int kv_head_num, int head_size, int token_num

#define RYX3_NEOX_KERNEL(NAME)                        \
  template <class T, class TW, class TID, bool B>     \
  struct NAME {                                       \
    static constexpr bool may_idle_early = true;      \
    static void run(RYX3_NEOX_PARAMS(TID));           \
  };                                                  \
  template <class T, class TW, class TID, bool B>     \
  int __device_stub__##NAME(RYX3_NEOX_PARAMS(TID));

// The stub of a kernel with 64-bit ids answers to TID = long and long long.
RYX3_NEOX_KERNEL(rotary_embedding_neox)
RYX3_NEOX_KERNEL(rotary_embedding_neox_gqa)
RYX3_NEOX_KERNEL(rotary_embedding_neox_small_case)
RYX3_NEOX_KERNEL(rotary_embedding_neox_small_case_gqa)

#undef RYX3_NEOX_KERNEL
#undef RYX3_NEOX_PARAMS

}  // namespace ryx3
