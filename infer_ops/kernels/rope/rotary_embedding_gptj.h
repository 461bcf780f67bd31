// Device kernels of rotary_embedding_gptj and their launch stubs.
//
// rotary_pos_embedding_gptj<T, TW, TID, P> rotates the token_num tokens of one
// launch (pointers already advanced to its first token): token t takes row
// positions[t] (P true) or t (P false) of the table by the operator's row
// rule, the table values converted to T, and the interleaved pairs of the
// first rot elements of every q and k head computed as the host computes them.
// A core takes whole tokens (or, with fewer tokens than cores, groups of one
// token's heads) and converts the row once for all of them.
#pragma once

#include "framework/framework.h"

namespace ryx3 {

#define RYX3_GPTJ_PARAMS(TID)                                                              \
  const T *q, const T *k, const TW *rotary_pos_emb, T *q_emb, T *k_emb, const TID *positions, \
      int max_pos, int head_num, int k_head_num, int head_dim, int token_num, bool rotary_half

template <class T, class TW, class TID, bool P>
struct rotary_pos_embedding_gptj {
  // Invocations past the last piece say so (ryx::idle_from_here).
  static constexpr bool may_idle_early = true;
  static void run(RYX3_GPTJ_PARAMS(TID));
};

// The stub of a kernel with 64-bit ids answers to TID = long and long long.
template <class T, class TW, class TID, bool P>
int __device_stub__rotary_pos_embedding_gptj(RYX3_GPTJ_PARAMS(TID));

#undef RYX3_GPTJ_PARAMS

}  // namespace ryx3
