// Plain layer normalisation of a tensor: one operator call, its status
// returned.
#include "blocks/norm_block/layernorm_block.h"

#include "core/check.h"
#include "infer_ops/layer_norm.h"
#include "norm_common.h"

namespace quarn::ryx::dmtblock {

// Folds every dimension but the last into m rows of n and normalises them in one operator call.
// Only y, w and b are measured against those sizes, since m and n come from x's own shape.
template <typename T, typename TW>
int dmt_layernorm(api::Context* ctx, const Tensor* x, const Tensor* w, const Tensor* b,
                  const float eps, bool interweaved, Tensor* y) {
  namespace line = layernorm_line;
  const std::vector<int64_t> x_shape = x->shape();
  check(x_shape.size() > 1, __FILE__, line::kRank);
  const norm::Rows rows = norm::rows_of(x_shape);
  const T* x_ptr = x->data<T>();
  // A missing weight or bias is none, as in the add block.
  const TW* w_ptr = w != nullptr ? w->data<TW>() : nullptr;
  const TW* b_ptr = b != nullptr ? b->data<TW>() : nullptr;
  T* y_ptr = y->mutable_data<T>();
  // The product m * n cannot overflow here: rows.valid is tested first, and rows_of has already
  // tried the same product. A shape of {2, 3, 8} gives m = 6 and n = 8, so y needs 48 elements, w
  // and b 8 each.
  check(rows.valid && norm::holds(*y, rows.m * rows.n) &&
            (w_ptr == nullptr || norm::holds(*w, rows.n)) &&
            (b_ptr == nullptr || norm::holds(*b, rows.n)),
        __FILE__, line::kBuffers);
  return infer_ops::layer_norm<T, TW>(ctx, x_ptr, y_ptr, rows.m, rows.n, eps, w_ptr, b_ptr,
                                      interweaved, false);
}

#define DMT_LAYERNORM(T, TW)                                                                  \
  template DMT_EXPORT int dmt_layernorm<T, TW>(api::Context*, const Tensor*, const Tensor*, \
                                               const Tensor*, const float, bool, Tensor*);

// The pairs name data type, then weight type.
DMT_LAYERNORM(float16, float16)
DMT_LAYERNORM(bfloat16, bfloat16)
DMT_LAYERNORM(bfloat16, float)
DMT_LAYERNORM(float16, float)
DMT_LAYERNORM(float, float)

}  // namespace quarn::ryx::dmtblock
