// The v3 grouped expert GEMM block's validation and launch geometry, apart
// from the launch, so that a test can read what a call would hand over.
#pragma once

#include "blocks/fc_block/moe_fc_v3_block.h"
#include "core/check.h"

namespace quarn::ryx::dmtblock::moe_v3 {

// Derives shapes, strides and scale layout for a launch from the tensors and stores them in the
// record. The rank of x selects padded blocks or packed rows, and the weight's dimensions set the
// logical widths. Pointers in the record refer to the caller's tensors and are not owned.
inline void fill_launch_param(MoeFcLaunchParam<int>& p, const Tensor* x, const Tensor* w, const Tensor* y,
                              const Tensor* scale_x, const Tensor* scale_w, const MoeFcV3Param& params,
                              const MoeV3Option& options) {
  check(x != nullptr && w != nullptr && y != nullptr, __FILE__, __LINE__);
  check(w->shape().size() == 3, __FILE__, __LINE__);
  p.expert_num = w->get_dim(0);
  const int64_t wn = w->get_dim(1), wk = w->get_dim(2);
  p.sort_mode = params.sort_mode;
  p.moe_topk = params.moe_topk;
  p.w_shape = w->shape();
  if (scale_x != nullptr) scale_x->data<float>();
  if (scale_w != nullptr) scale_w->data<float>();
  p.w_scale_block = {1, 1, wk};
  p.w_scale_shape = {p.expert_num, wn, 1};
  // One scale per weight row, packed by expert: with wn 64, row 5 of expert 2 uses entry 2 * 64 +
  // 5 = 133.
  p.w_scale_stride = {wn, 1, 1};
  if (x->shape().size() == 3) {
    check(y->shape().size() == 3, __FILE__, __LINE__);
    // A three-dimensional x overrides the caller's sort mode; a two-dimensional one keeps it.
    p.sort_mode = MoeSortMode::SPARSE;
    const int64_t x0 = x->get_dim(0), x1 = x->get_dim(1), x2 = x->get_dim(2);
    const int64_t y0 = y->get_dim(0), y1 = y->get_dim(1), y2 = y->get_dim(2);
    p.x_scale_block = {1, 1, wk};
    if (!params.token_batch_transpose) {
      p.tokens = x1;
      // The width comes from the weights but the strides from the stored size, so columns of x
      // beyond wk are stepped over.
      p.x_shape = {x0, x1, wk};
      p.x_stride = {x1 * x2, x2, 1};
      p.y_shape = {y0, y1, wn};
      p.y_stride = {y1 * y2, y2, 1};
      p.x_scale_shape = {x0, x1, 1};
      p.x_scale_stride = {x1, 1, 1};
    } else {
      // Stored tokens first: the logical [batch, tokens] order swaps the
      // strides; y's own dimensions give its geometry.
      p.tokens = x0;
      p.x_shape = {x1, x0, wk};
      // For stored x of {16, 8, 64} this gives strides {64, 512, 1}: batch 3, token 2 lies at 3 *
      // 64 + 2 * 512 = 1216, the same place as stored [2][3].
      p.x_stride = {x2, x1 * x2, 1};
      p.y_shape = {y1, y0, wn};
      p.y_stride = {y2, y1 * y2, 1};
      p.x_scale_shape = {x1, x0, 1};
      p.x_scale_stride = {x0, 1, 1};
    }
  } else {
    check(x->shape().size() == 2, __FILE__, __LINE__);
    check(y->shape().size() == 2, __FILE__, __LINE__);
    // Guards the division that turns rows into tokens, so 1024 rows with moe_topk 8 give 128.
    check(params.moe_topk >= 1, __FILE__, __LINE__);
    const int64_t x0 = x->get_dim(0), x1 = x->get_dim(1), y0 = y->get_dim(0), y1 = y->get_dim(1);
    p.tokens = x0 / params.moe_topk;
    p.x_shape = {x0, wk};
    p.x_stride = {x1, 1};
    p.y_shape = {y0, wn};
    p.y_stride = {y1, 1};
    p.x_scale_block = {1, wk};
    p.x_scale_shape = {x0, 1};
    p.x_scale_stride = {1, 1};
  }
  p.bias_mode = options.bias != nullptr && options.bias->shape().size() == 2 ? 1 : 0;
  // Absent options leave the record's fields untouched.
  if (options.sorted_tokens_num_lod != nullptr) p.sorted_tokens_num_lod = options.sorted_tokens_num_lod->data<int>();
  if (options.sorted_tokens_num != nullptr) p.sorted_tokens_num = options.sorted_tokens_num->data<int>();
  if (options.sorted_tokens_ids != nullptr) p.sorted_tokens_ids = options.sorted_tokens_ids->data<int>();
  if (options.topk_ids != nullptr) p.topk_ids = options.topk_ids->data<int>();
  // The weights are passed untyped, so their element type is not checked here.
  if (options.topk_weights != nullptr) p.topk_w = options.topk_weights->raw_data();
}

}  // namespace quarn::ryx::dmtblock::moe_v3
