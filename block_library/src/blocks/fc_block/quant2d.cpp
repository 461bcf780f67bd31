// Per-row int8 quantisation of an activation tensor.
#include "blocks/fc_block/quant2d.h"

#include "core/check.h"
#include "infer_ops/quant.h"

namespace quarn::ryx::dmtblock {

template <typename T>
int quant2d(api::Context* ctx, const Tensor* x, Tensor* y, Tensor* scale, int m, int n) {
  check(y != nullptr, __FILE__, __LINE__);
  // The layers call this whatever their output type; only int8 is quantised.
  if (y->dtype() != DT_INT8) return 0;
  check(x != nullptr, __FILE__, __LINE__);
  const T* src = x->data<T>();
  float* row_scale = scale != nullptr ? scale->data<float>() : y->perchannel_scale();
  signed char* dst = y->data<signed char>();
  // The operator sees only m and n: the tensors must hold them. A scale
  // buffer of y's own holds y.shape[0] floats.
  const int64_t count = int64_t(m) * n;
  check(x->numel() >= count && y->numel() >= count, __FILE__, __LINE__);
  check(scale != nullptr ? scale->numel() >= m : !y->shape().empty() && y->get_dim(0) >= m, __FILE__,
        __LINE__);
  return infer_ops::quant2d<T>(ctx, src, dst, row_scale, m, n, -1, false);
}

template DMT_EXPORT int quant2d<float>(api::Context*, const Tensor*, Tensor*, Tensor*, int, int);
template DMT_EXPORT int quant2d<float16>(api::Context*, const Tensor*, Tensor*, Tensor*, int, int);
template DMT_EXPORT int quant2d<bfloat16>(api::Context*, const Tensor*, Tensor*, Tensor*, int, int);

}  // namespace quarn::ryx::dmtblock
