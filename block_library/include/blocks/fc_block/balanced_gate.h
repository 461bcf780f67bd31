// Router logits that spread the tokens of a batch evenly over the experts,
// in place of the gate projection.
#pragma once

#include "core/context.h"
#include "core/param.h"
#include "core/tensor.h"

namespace quarn::ryx::dmtblock {

// o (float, [tokens, param.expert_num]) := 1 for param.moe_top_k experts of
// each token and 0 elsewhere; slot s = i * moe_top_k + j of token i selects,
// with groups = param.ep_size and width = expert_num / groups, expert
// (s / groups) mod width + (s mod groups) * width. x is not read. Returns
// the operator's status (1 for ep_size < 1 or expert_num < ep_size); an o
// without dimensions throws std::out_of_range, another shape or type throws
// through check. TX: float, float16, bfloat16; TY: float.
template <typename TX, typename TY>
DMT_EXPORT int dmt_balanced_gate(DMTContext* xctx, const Tensor* x, Tensor* o,
                                 const MoeFFNParam& param);

}  // namespace quarn::ryx::dmtblock
