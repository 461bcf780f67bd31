// bfloat16 to float16 with one scale for the whole tensor.
#include "blocks/fc_block/cast_te_block.h"

#include <type_traits>

#include "core/check.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

template <typename TX, typename TY>
int cast_te_block(DMTContext* xctx, const Tensor* input, Tensor* input_scale, Tensor* output) {
  static_assert(std::is_same_v<TX, bfloat16> && std::is_same_v<TY, float16>);
  check(input != nullptr && input_scale != nullptr && output != nullptr, __FILE__, __LINE__);
  api::Context* ctx = xctx->get_context();
  // The absolute maximum, one float per cluster as the operator-API library
  // reduces it.
  Tensor input_max(xctx->get_rt_guard(), DT_FLOAT, {int64_t(ctx->_ncluster)}, false, false, GM, "");
  const bfloat16* in = input->data<bfloat16>();
  float* max = input_max.data<float>();
  float* scale = input_scale->data<float>();
  float16* out = output->data<float16>();
  const int64_t numel = input->numel();
  check(numel >= 0 && output->numel() >= numel, __FILE__, __LINE__);
  check(input_scale->numel() >= 1, __FILE__, __LINE__);
  check(api::findmax<bfloat16>(ctx, in, max, numel) == 0, __FILE__, __LINE__);
  check(api::cast_te(ctx, in, max, out, scale, numel) == 0, __FILE__, __LINE__);
  return 0;
}

template DMT_EXPORT int cast_te_block<bfloat16, float16>(DMTContext*, const Tensor*, Tensor*, Tensor*);

}  // namespace quarn::ryx::dmtblock
