// The grouped expert GEMM behind two caller records: scalar settings
// (MoeFcV3Param) and optional routing, bias and smoothing tensors
// (MoeV3Option). The block validates its tensors and derives the launch
// geometry into a MoeFcLaunchParam; its launcher does not compute yet and
// reports 4 (NOT_IMPLEMENT) without any work, which the block returns.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.h"
#include "core/tensor.h"
#include "ryxapi/activation.h"

namespace quarn::ryx::dmtblock {

// Scoped: their names meet each other's and MoeFCInputMode's.
enum class MoeSortMode : int32_t { SORTED = 0, UNSORTED = 1, SPARSE = 2 };
enum class MoeXQuantMode : int32_t { PER_TOKEN = 0, PER_TENSOR = 1, PER_EXPERT = 2, GROUP = 3 };
enum class MoeWQuantMode : int32_t { PER_CHANNEL = 0, PER_TENSOR = 1, GROUP = 2 };

struct MoeFcV3Param {
  bool trans_x = false;
  bool trans_w = true;
  float alpha = 1.0f;
  float beta = 0.0f;
  int64_t moe_topk = 1;
  MoeSortMode sort_mode = MoeSortMode::SORTED;
  MoeXQuantMode x_mode = MoeXQuantMode::PER_TOKEN;
  MoeWQuantMode w_mode = MoeWQuantMode::PER_CHANNEL;
  int64_t scale_n = 0;
  int64_t scale_k = 0;
  bool token_batch_transpose = false;  // a 3-D x stored [tokens, batch, K]
};

struct MoeV3Option {
  Tensor* sorted_tokens_num_lod = nullptr;
  Tensor* sorted_tokens_num = nullptr;
  Tensor* sorted_tokens_ids = nullptr;
  Tensor* topk_weights = nullptr;
  Tensor* topk_ids = nullptr;
  Tensor* bias = nullptr;
  Tensor* smooth = nullptr;
};

// The launch geometry the block derives; it owns its arrays, the pointers are
// borrowed from the caller's tensors.
template <class TID>
struct MoeFcLaunchParam {
  MoeSortMode sort_mode;
  std::vector<int64_t> x_shape, x_stride;
  std::vector<int64_t> w_shape;
  std::vector<int64_t> y_shape, y_stride;
  std::vector<int64_t> x_scale_block, x_scale_shape, x_scale_stride;
  std::vector<int64_t> w_scale_block, w_scale_shape, w_scale_stride;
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

  DMT_EXPORT ~MoeFcLaunchParam();
};

// Only <int8_t, int8_t, bfloat16, float, int, int8_t> exists: x int8 (rank 2,
// or rank 3 in the SPARSE layout), w int8 [E, N, K], y bfloat16.
template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
DMT_EXPORT int dmt_moe_fc_block(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* y,
                                const Tensor* scale_x, const Tensor* scale_w, const MoeFcV3Param& params,
                                const MoeV3Option& options);

}  // namespace quarn::ryx::dmtblock
