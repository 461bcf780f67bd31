// The evaluation block: the device exercise operator over a matrix.
#include "blocks/eval_simd_block.h"

#include "core/check.h"
#include "infer_ops/evaluation.h"

namespace quarn::ryx::dmtblock {

// Runs the evaluation operator over the first two dimensions of x, handing op and loop_time
// through unchanged.
template <typename T>
int dmt_eval_simd_block(DMTContext* xctx, const Tensor* x, int op, int loop_time) {
  const std::vector<int64_t> x_shape = x->shape();
  // Must precede the read of x_shape[1], which a one-dimensional shape lacks.
  check(x_shape.size() > 1, __FILE__, eval_simd_line::kRank);
  // Later dimensions are ignored: a {4, 8, 2} shape runs as 4 by 8.
  const int64_t m = x_shape[0], n = x_shape[1];
  const T* x_ptr = x->data<T>();
  const int ret = infer_ops::eval_simd<T>(xctx->get_context(), x_ptr, m, n, op, loop_time);
  check(ret == 0, __FILE__, eval_simd_line::kStatus);
  return ret;
}

template DMT_EXPORT int dmt_eval_simd_block<float16>(DMTContext*, const Tensor*, int, int);
template DMT_EXPORT int dmt_eval_simd_block<float>(DMTContext*, const Tensor*, int, int);

}  // namespace quarn::ryx::dmtblock
