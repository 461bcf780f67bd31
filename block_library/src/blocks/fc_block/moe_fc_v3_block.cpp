// The v3 grouped expert GEMM block: validation, the launch record and its
// launcher, which does not compute yet.
#include "blocks/fc_block/moe_fc_v3_block.h"

#include <type_traits>

#include "moe_fc_v3_records.h"

namespace quarn::ryx::dmtblock {

// Validates a v3 call, gathers its geometry into a launch record and hands that to a launcher that
// reports NOT_IMPLEMENT. The record lives on the block's stack and is passed by reference, so it
// is valid only until the launcher returns.
template <class TID>
MoeFcLaunchParam<TID>::~MoeFcLaunchParam() {}  // the vectors release themselves

template DMT_EXPORT MoeFcLaunchParam<int>::~MoeFcLaunchParam();

namespace {

// No grouped GEMM runs behind this record yet: 4, nothing enqueued.
template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
int moe_fc_fusion_wrapper(api::Context*, const TX*, const TW*, TY*, const TBIAS*, const float*, const float*,
                          const MoeFcLaunchParam<TID>&) {
  return api::NOT_IMPLEMENT;
}

}  // namespace

template <class TX, class TW, class TY, class TBIAS, class TID, class TGEMM>
int dmt_moe_fc_block(DMTContext* xctx, const Tensor* x, const Tensor* w, Tensor* y, const Tensor* scale_x,
                     const Tensor* scale_w, const MoeFcV3Param& params, const MoeV3Option& options) {
  // Other type combinations are rejected at compile time, not by a return code.
  static_assert(std::is_same_v<TX, int8_t> && std::is_same_v<TW, int8_t> && std::is_same_v<TY, bfloat16> &&
                std::is_same_v<TBIAS, float> && std::is_same_v<TID, int> && std::is_same_v<TGEMM, int8_t>);
  MoeFcLaunchParam<int> p;
  // This must come first: it checks x, w and y for null before they are dereferenced below.
  moe_v3::fill_launch_param(p, x, w, y, scale_x, scale_w, params, options);
  const float* bias = options.bias != nullptr ? options.bias->data<float>() : nullptr;
  TY* yd = y->data<TY>();
  const TW* wd = w->data<TW>();
  const TX* xd = x->data<TX>();
  // Both scale tensors are optional here, and a missing one becomes a null pointer.
  return moe_fc_fusion_wrapper<TX, TW, TY, TBIAS, TID, TGEMM>(
      xctx->get_context(), xd, wd, yd, bias, scale_x != nullptr ? scale_x->data<float>() : nullptr,
      scale_w != nullptr ? scale_w->data<float>() : nullptr, p);
}

// A further combination needs both its own line here and a wider static_assert.
template DMT_EXPORT int dmt_moe_fc_block<int8_t, int8_t, bfloat16, float, int, int8_t>(
    DMTContext*, const Tensor*, const Tensor*, Tensor*, const Tensor*, const Tensor*, const MoeFcV3Param&,
    const MoeV3Option&);

}  // namespace quarn::ryx::dmtblock
