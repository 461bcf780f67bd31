// The reduce-sum block: one operator-API call over the caller's view of x.
#include "blocks/reduce_ops.h"

#include "core/check.h"
#include "rope_block/rope_common.h"
#include "ryxapi/tensor_ops.h"

namespace quarn::ryx::dmtblock {

template <typename T>
int reduce_sum(api::Context* ctx, const Tensor* x, Tensor* y, std::vector<int64_t>& xshape,
               int rdim) {
  const T* x_ptr = x->data<T>();
  T* y_ptr = y->mutable_data<T>();
  // The operator sees only xshape: x must hold it, and y its sums. An axis
  // outside xshape is the operator's refusal.
  int64_t elements = 1;
  bool fits = true;
  for (int64_t d : xshape) fits = fits && d >= 0 && !__builtin_mul_overflow(elements, d, &elements);
  const int64_t rank = int64_t(xshape.size());
  const int64_t axis = rdim < 0 ? rdim + rank : rdim;
  if (fits) {
    fits = rope::holds(*x, elements);
    if (axis >= 0 && axis < rank && xshape[size_t(axis)] > 0)
      fits = fits && rope::holds(*y, elements / xshape[size_t(axis)]);
  }
  check(fits, __FILE__, reduce_ops_line::kSizes);
  return api::reduce_sum<T>(ctx, x_ptr, y_ptr, xshape, {int64_t(rdim)});
}

template DMT_EXPORT int reduce_sum<float16>(api::Context*, const Tensor*, Tensor*,
                                            std::vector<int64_t>&, int);
template DMT_EXPORT int reduce_sum<bfloat16>(api::Context*, const Tensor*, Tensor*,
                                             std::vector<int64_t>&, int);
template DMT_EXPORT int reduce_sum<float>(api::Context*, const Tensor*, Tensor*,
                                          std::vector<int64_t>&, int);
template DMT_EXPORT int reduce_sum<int8_t>(api::Context*, const Tensor*, Tensor*,
                                           std::vector<int64_t>&, int);

}  // namespace quarn::ryx::dmtblock
