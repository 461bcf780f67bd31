// Prefill attention that would also return each row's softmax log-sum-exp.
// The attention library computes no log-sum-exp: every instantiation returns
// 1 at once, reading no argument and writing nothing (neither output nor
// softmax_lse). Instantiations <TX, TKV, TEW, TGEMM, UseBf16Float16>:
// <float, float, float, float, false>, <float16, float16, float16, float16,
// false>, <float16, float16, float, float16, false>, <float16, float16,
// float, float, false>, <bfloat16, bfloat16, float, float, false>,
// <bfloat16, bfloat16, float, float, true>, <bfloat16, bfloat16, float16,
// float16, false>, <float, int8_t, float, float, false>, <float16, int8_t,
// float16, float16, false>, <bfloat16, int8_t, float, tfloat32, false>,
// <bfloat16, int8_t, float, float, false>, <bfloat16, int8_t, float16,
// float16, false>.
#pragma once

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

template <typename TX, typename TKV, typename TEW, typename TGEMM, bool UseBf16Float16>
DMT_EXPORT int dmt_context_lse_attenion_block(DMTContext* xctx, const Tensor* q_buf,
                                              const Tensor* k_buf, const Tensor* v_buf,
                                              Tensor* output, Tensor* softmax_lse,
                                              const TransformerParam& param,
                                              const TransformerVsl& vsl);

}  // namespace quarn::ryx::dmtblock
