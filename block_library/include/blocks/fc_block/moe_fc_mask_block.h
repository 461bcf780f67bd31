// The masked grouped expert GEMM block: three-dimensional activations and
// outputs in the expert-sorted padded layout ([E, rows per block, ·], block e
// holding expert e's rows, its first lod[e + 1] - lod[e] rows valid), int8
// activations and weights with block-wise scales (one per scale_k columns of
// an activation row, one per scale_n x scale_k tile of an expert's weights),
// bfloat16 output, in one call of the GEMM library's block-scaled overload.
// The arguments are dmt_moe_fc_block's; topk_w (optional) scales each row,
// indexed like the output rows; scale_x_mode and scale_w_mode are not read.
//
// Only <int8_t, int8_t, bfloat16, float, int, int8_t> computes and returns 0
// once the GEMM is enqueued; the other instantiations validate their
// arguments and return 1 without any work. Every broken precondition throws
// before any work: ranks, element types, and on the computing instantiation
// missing scales or routing tensors, scale_n or scale_k below 1, moe_topk
// below 1 with sorted_mode, an offset array of fewer than E + 1 entries and
// scale tensors smaller than their block geometry.
#pragma once

#include <cstdint>

#include "blocks/fc_block/moe_fc_block.h"

namespace quarn::ryx::dmtblock {

template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
DMT_EXPORT int moe_fc_mask_block(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o,
                                 const Tensor* bias, Tensor* sorted_tokens_num_lod,
                                 Tensor* sorted_tokens_ids, Tensor* topk_w, Tensor* topk_ids,
                                 const quarn::ryx::api::Activation_t& act, bool x_trans, bool w_trans,
                                 float alpha, float beta, const Tensor* scale_x, const Tensor* scale_w,
                                 int64_t moe_topk, int scale_x_mode, int scale_w_mode, int bias_mode,
                                 bool sorted_mode, int scale_n, int scale_k);

}  // namespace quarn::ryx::dmtblock
