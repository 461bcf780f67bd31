// The expert-batched grouped GEMM block and its launch record: rows already
// grouped by expert, either as a matrix with per-expert offsets (DENSE) or as
// one equally high block per expert with per-expert row counts (SPARSE), each
// multiplied by its expert's weights with the bias fused, in one call of the
// GEMM library.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.h"
#include "core/tensor.h"
#include "ryxapi/activation.h"
#include "ryxapi/context.h"

namespace quarn::ryx::dmtblock {

// DENSE: x and y [rows, cols], expert e's rows [lod[e], lod[e + 1]). SPARSE
// (any other value): x and y [E, rows per block, cols], block e's first
// counts[e] rows valid.
enum MoeFCInputMode : int32_t {
  DENSE = 0,
  SPARSE = 1,
};

// One grouped GEMM as the block describes it to the wrapper; it owns only its
// shape vectors, the pointers are borrowed device arrays.
template <class TID>
struct MoeFcParams {
  MoeFCInputMode input_model;
  int input_quant_model;
  std::vector<int64_t> x_shape;
  std::vector<int64_t> w_shape;  // [experts, output width, input width]
  std::vector<int64_t> o_shape;
  int64_t expert_num;
  int64_t moe_topk;
  int64_t tokens = 0;
  bool x_trans = false;
  bool w_trans = true;
  int bias_mode = 0;
  float alpha = 1.0f;
  float beta = 0.0f;
  TID* sorted_tokens_num_lod = nullptr;
  TID* sorted_tokens_num = nullptr;
  TID* sorted_tokens_ids = nullptr;
  void* topk_w = nullptr;
  TID* topk_ids = nullptr;
  quarn::ryx::api::Activation_t act = quarn::ryx::api::Activation_t(quarn::ryx::api::LINEAR, 0.0f);

  DMT_EXPORT ~MoeFcParams();
};

// The record as the GEMM library's block-scaled views: one activation scale
// per row (xscale, or null), one weight scale per expert and weight row
// (wscale, or null); 2-D operands for DENSE, 3-D for SPARSE. Returns 0 once
// the GEMM is enqueued, 1 (nothing enqueued) when a shape vector is shorter
// than its layout needs; a failed GEMM call throws.
template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
DMT_EXPORT int moe_sort_fc_fusion_wrapper(quarn::ryx::api::Context* ryx_ctx, const TX* x, const TW* w, TY* y,
                                          const TBIAS* bias, float* xscale, float* wscale,
                                          const MoeFcParams<TID>& params);

// The block: x, o in the layout input_model names, w [E, N, K] (transposed),
// bias [N] or [E, N], the offsets (DENSE) or counts (SPARSE). Forms, by
// instantiation: the caller's x and its pc_scale_ as row scales; the same but
// 1 (nothing enqueued) without row scales; bfloat16 x quantised per row to
// int8, or to float16 with power-of-two row scales, or float16 x to int8 per
// row, into scratch of the current guard; <bfloat16, int8_t, bfloat16, ...,
// int8_t> returns 4 after its layout tests. w's pc_scale_ holds the weight
// scales. Every broken precondition throws before any work: ranks, presence
// of the offsets / counts per layout, their element type and lengths (E + 1
// offsets, E counts, E blocks of x and o), moe_topk < 1 (DENSE), a bias other
// than [N] or [E, N], element types. Returns the wrapper's status.
template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
DMT_EXPORT int dmt_moe_fc_block_zq(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* o,
                                   const Tensor* bias, Tensor* sorted_tokens_num_lod,
                                   Tensor* sorted_tokens_num, int64_t expert_num, int64_t moe_topk,
                                   MoeFCInputMode input_model);

}  // namespace quarn::ryx::dmtblock
